// SPDX-License-Identifier: MIT
// Independent restarts ("independent_restarts": true), in real time unless a
// case needs hours: one program's back-off, a stuck unpack tool or a refused
// fork never holds up another; requests are acted on at once; every ending
// gets its exit line. Also the unpack command's time limit in both modes,
// and packages that are not regular files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

constexpr char kPackageSource[] = "/tmp/fake/package";
constexpr char kPackage[] = "/tmp/.uci/ttupgrade.tgz";
constexpr char kRecord[] = "/data/.bootchk";
constexpr char kPluginRecord[] = R"({"version":"4.9.08.2","plugindata":1})";
constexpr char kUnpackTool[] = "/opt/kestal/m01_load";

void install(const Sandbox& sandbox, const std::vector<std::string>& names, const std::string& members,
             const std::map<std::string, int>& watched = {}) {
    install_with(sandbox, names, members, watched);
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The supervisor's clocks sped up N times (this machine's shim).
bool speed_usable() { return Sandbox::shims_usable() && !std::getenv("KESTAL_SUPERVISOR_UNDER_TEST"); }
void speed_up(Sandbox::Command* command, int speed) {
    command->preload.push_back(KESTAL_E2E_CLOCK_SHIM);
    command->env.push_back("KESTAL_CLOCK_SPEED=" + std::to_string(speed));
}

// beta ends two seconds into alpha's 60 s SIGSEGV back-off. With independent
// restarts its exit line is written at once and it is restarted 10 s after
// its own ending, while alpha still waits; without, beta's ending waits for
// alpha's restart. (The serial case runs on a clock sped up ten times.)
TEST(IndependentRestarts, ANeighboursBackOffHoldsNobodyUp) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "independent" : "serial");
        if (!on && !speed_usable()) continue;
        Sandbox sandbox;
        install(sandbox, {"alpha", "beta"}, on ? kIndependent : "");
        sandbox.set_plan("alpha", {"signal 11", "block"});
        sandbox.set_plan("beta", {"sleepms 2000 exit 1", "block"});
        Sandbox::Command command;
        if (!on) speed_up(&command, 10);
        sandbox.start(command);

        if (on) {
            ASSERT_TRUE(wait_until([&] { return exit_lines(sandbox).size() == 2; }, std::chrono::seconds(5)))
                << sandbox.output();
            EXPECT_EQ(sandbox.starts("beta").size(), 1u) << "beta is restarted only 10 s after its ending";
            ASSERT_TRUE(sandbox.wait_starts("beta", 2)) << sandbox.output();
            EXPECT_EQ(sandbox.starts("alpha").size(), 1u) << "alpha's back-off goes on";
            EXPECT_EQ(argvs(sandbox, "beta").back(), (Argv{"beta", "-r", "1"}));
            EXPECT_TRUE(has_lines_in_order(sandbox.output(), {"Will restart segv prog after 60 secs",
                                                              "Will restart normal prog after 10 secs"}));
            EXPECT_TRUE(sandbox.terms("alpha").empty());
        } else {
            // 60 s are 6 s here: beta's ending is handled only after alpha's restart.
            ASSERT_TRUE(sandbox.wait_starts("beta", 2)) << sandbox.output();
            EXPECT_EQ(sandbox.starts("alpha").size(), 2u) << "the serial order restarts alpha first";
        }
        EXPECT_EQ(exit_lines(sandbox), (std::vector<std::string>{"alpha killed by signal(11)",
                                                                  "beta exited normally with code(1)"}));
    }
}

// An update asked for during alpha's back-off is installed at once, and the
// new pass starts both programs with -r 131.
TEST(IndependentRestarts, AnUpdateDuringABackOffIsInstalledAtOnce) {
    Sandbox sandbox;
    install(sandbox, {"alpha", "beta"}, kIndependent);
    sandbox.write_file(kPackageSource, "lua update\n");
    sandbox.set_plan("alpha", {"signal 11", "block"});
    sandbox.set_plan("beta", {std::string("sleepms 1000 drop ") + kPackageSource + " " + kPackage + " exit 131", "block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    ASSERT_TRUE(sandbox.wait_starts("beta", 2)) << sandbox.output();
    EXPECT_EQ(argvs(sandbox, "alpha").back(), (Argv{"alpha", "-r", "131"}));
    EXPECT_EQ(argvs(sandbox, "beta").back(), (Argv{"beta", "-r", "131"}));
    EXPECT_EQ(sandbox.read_file("/data/init.bin").value_or(""), "lua update\n");
    EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), R"({"version":"4.9.08.2","luadata":1})");
    EXPECT_FALSE(sandbox.exists(kPackage));
}

// Each program has its own SIGSEGV count: both first deaths wait 60 s, and
// a run of an hour starts a count again. On a clock sped up 600 times: 60 s
// are 0.1 s, an hour is 6 s.
TEST(IndependentRestarts, EachProgramHasItsOwnSegvCountThatALongRunStartsAgain) {
    if (!speed_usable()) GTEST_SKIP() << "needs this machine's clock shim";
    Sandbox sandbox;
    install(sandbox, {"alpha", "beta"}, kIndependent);
    sandbox.set_plan("alpha", {"signal 11", "signal 11", "sleepms 7000 signal 11", "block"});
    sandbox.set_plan("beta", {"signal 11", "block"});
    Sandbox::Command command;
    speed_up(&command, 600);
    sandbox.start(command);
    ASSERT_TRUE(sandbox.wait_starts("alpha", 4)) << sandbox.output();
    ASSERT_TRUE(sandbox.wait_starts("beta", 2)) << sandbox.output();
    std::vector<std::string> delays;
    for (const auto& line : lines_of(sandbox.output())) {
        if (line.rfind("Will restart segv prog after ", 0) == 0) delays.push_back(line.substr(29));
    }
    // alpha 60, beta 60 (not 660), alpha 660, then alpha after its long run 60 (not 1260).
    EXPECT_EQ(delays, (std::vector<std::string>{"60 secs", "60 secs", "660 secs", "60 secs"}));
    EXPECT_EQ(argvs(sandbox, "alpha").back(), (Argv{"alpha", "-r", "11"}));
}

// A start whose process cannot be created is tried again 10 s later from the
// data directory, alone: the other program is never signalled and the
// record stays. At a restart, and at the start of a pass.
TEST(IndependentRestarts, ARefusedForkIsTriedAgainAndSupervisionGoesOn) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the LD_PRELOAD shims";
    struct Case {
        const char* label;
        int fail_fork;  // clone calls: killall alpha, killall beta, alpha, beta, beta's restart
        std::vector<std::string> beta_plan;
        std::vector<Argv> beta_starts;
    };
    const Case cases[] = {
        {"at a restart", 5, {"exit 1", "block"}, {plugin_argv("beta"), plugin_argv("beta", {"-r", "1"})}},
        {"at the start of a pass", 4, {"block"}, {plugin_argv("beta")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox sandbox;
        install(sandbox, {"alpha", "beta"}, kIndependent);
        sandbox.install_fake("/data/alpha");
        sandbox.install_fake("/data/beta");
        sandbox.write_file(kRecord, kPluginRecord);
        sandbox.set_plan("alpha", {"block"});
        sandbox.set_plan("beta", c.beta_plan);
        Sandbox::Command command;
        command.fail_fork = c.fail_fork;
        sandbox.start(command);
        ASSERT_TRUE(sandbox.wait_output("failed to fork")) << sandbox.output();
        ASSERT_TRUE(wait_until([&] { return argvs(sandbox, "beta") == c.beta_starts; }, std::chrono::seconds(25)))
            << sandbox.output();
        EXPECT_EQ(argvs(sandbox, "alpha"), (std::vector<Argv>{plugin_argv("alpha")}));
        EXPECT_TRUE(sandbox.alive(sandbox.starts("alpha").at(0).pid));
        EXPECT_TRUE(sandbox.terms("alpha").empty());
        EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), kPluginRecord);
        EXPECT_TRUE(sandbox.running());
        EXPECT_FALSE(has_line(sandbox.output(), "failed for normal boot, exit"));
    }
}

// A watched engine that hangs during another program's back-off is sent
// SIGABRT on time and restarted 10 s after its own ending.
TEST(IndependentRestarts, AHungEngineIsAbortedAndRestartedDuringABackOff) {
    Sandbox sandbox;
    install(sandbox, {"alpha", "engine"}, kIndependent, {{"engine", 2}});
    sandbox.set_plan("alpha", {"signal 11", "block"});
    sandbox.set_plan("engine", {"ping 200 sleepms 1000 noping", "ping 200"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_output("engine missed its watchdog (2 secs), send SIGABRT")) << sandbox.output();
    ASSERT_TRUE(wait_until([&] { return count_of(exit_lines(sandbox), "engine killed by signal(6)") == 1; },
                           std::chrono::seconds(5)))
        << sandbox.output();
    ASSERT_TRUE(sandbox.wait_starts("engine", 2)) << sandbox.output();
    EXPECT_EQ(argvs(sandbox, "engine").back(), (Argv{"engine", "-r", "6"}));
    EXPECT_EQ(sandbox.starts("alpha").size(), 1u) << "alpha's 60 s back-off goes on";
}

// An unpack tool that never ends: killed at the limit with its whole process
// group, no plugindata, package removed, a new pass. With independent
// restarts another program's ending meanwhile is logged and restarted; the
// serial policy waits for the command, but no longer than the limit.
TEST(UnpackTimeout, AStuckUnpackToolIsKilledWithItsGroup) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "independent" : "serial");
        Sandbox sandbox;
        const int limit = on ? 15 : 2;
        install(sandbox, {"alpha", "beta"},
                std::string(on ? kIndependent : "") + ",\"unpack_timeout\":" + std::to_string(limit));
        // The tool leaves a child of its own behind, which must end with it.
        sandbox.write_file(kUnpackTool, "#!/bin/sh\nsleep 1000 &\necho $! > /tmp/fake/unpack-child\nwait\n", 0755);
        sandbox.write_file(kPackageSource, "not unpacked\n");
        sandbox.set_plan("alpha", {std::string("sleepms 300 drop ") + kPackageSource + " " + kPackage + " exit 130",
                                   "block"});
        sandbox.set_plan("beta", {"sleepms 1000 exit 3", "block", "block"});
        sandbox.start({});
        const std::string killed = "unpack did not end in " + std::to_string(limit) + " secs, kill it";
        if (on) {
            ASSERT_TRUE(wait_until([&] { return count_of(exit_lines(sandbox), "beta exited normally with code(3)") == 1; },
                                   std::chrono::seconds(5)))
                << sandbox.output();
            ASSERT_TRUE(wait_until([&] { return sandbox.starts("beta").size() == 2; }, std::chrono::seconds(15)))
                << sandbox.output();
            EXPECT_FALSE(has_line(sandbox.output(), killed)) << "beta is restarted while the unpack runs";
            EXPECT_EQ(argvs(sandbox, "beta").at(1), (Argv{"beta", "-r", "3"}));
        }
        ASSERT_TRUE(wait_until([&] { return has_line(sandbox.output(), killed); }, std::chrono::seconds(20)))
            << sandbox.output();
        ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
        EXPECT_EQ(argvs(sandbox, "alpha").back(), (Argv{"alpha", "-r", "130"}));
        const std::string child = sandbox.read_file("/tmp/fake/unpack-child").value_or("");
        ASSERT_FALSE(child.empty());
        EXPECT_TRUE(wait_until([&] { return !sandbox.alive(std::stoi(child)); }, std::chrono::seconds(5)));
        EXPECT_FALSE(sandbox.exists(kPackage));
        // Only the version was added: no plugindata, plugin mode stays off.
        EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), R"({"version":"4.9.08.2"})");
    }
}

// What stands at the package's name for exit 130 is not a regular file: the
// command is not run, the entry is removed, and the record claims no
// unpacked package (the next pass runs in normal mode). Without any
// setting: nothing waits on a FIFO.
TEST(UpdatePackage, ANonRegularPackageNeverStallsAnUnpack) {
    struct Case {
        const char* label;
        std::function<void(const std::string& host_path, const Sandbox&)> plant;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& path, const Sandbox&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"a directory", [](const std::string& path, const Sandbox&) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
        {"a symbolic link",
         [](const std::string& path, const Sandbox& sandbox) {
             sandbox.write_file("/tmp/fake/elsewhere.tgz", "not followed\n");
             ASSERT_EQ(::symlink("/tmp/fake/elsewhere.tgz", path.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox sandbox;
        install_programs(sandbox, {"alpha", "beta"});
        install_unpack_tool(sandbox);
        sandbox.install_fake("/data/alpha");
        sandbox.install_fake("/data/beta");
        sandbox.set_plan("alpha", {"sleepms 200 exit 130", "block"});
        sandbox.set_plan("beta", {"block", "block"});
        sandbox.write_file("/tmp/.uci/placeholder", "");
        c.plant(sandbox.host(kPackage), sandbox);
        sandbox.start({});
        ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
        EXPECT_EQ(argvs(sandbox, "alpha").back(), (Argv{"alpha", "-r", "130"}));
        EXPECT_FALSE(sandbox.exists(kPackage));
        EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), R"({"version":"4.9.08.2"})");
        EXPECT_EQ(sandbox.read_file("/tmp/fake/elsewhere.tgz").value_or("not followed\n"), "not followed\n");
    }
}

// With independent restarts, an ending while the unpack command runs gets its
// exit line then, and the new pass follows the command's end.
TEST(IndependentRestarts, AnEndingDuringAnInstallationGetsItsExitLine) {
    Sandbox sandbox;
    install(sandbox, {"alpha", "beta"}, kIndependent);
    // A slow tool, and the programs it would have unpacked already there.
    sandbox.write_file(kUnpackTool, "#!/bin/sh\nsleep 6\nexit 0\n", 0755);
    sandbox.install_fake("/data/alpha");
    sandbox.install_fake("/data/beta");
    sandbox.write_file(kPackageSource, "package\n");
    sandbox.set_plan("alpha", {std::string("sleepms 200 drop ") + kPackageSource + " " + kPackage + " exit 130", "block"});
    sandbox.set_plan("beta", {"sleepms 1000 exit 7", "block"});
    sandbox.start({});
    ASSERT_TRUE(wait_until([&] { return exit_lines(sandbox).size() == 2; }, std::chrono::seconds(5))) << sandbox.output();
    EXPECT_EQ(sandbox.starts("alpha").size(), 1u) << "the new pass waits for the command";
    ASSERT_TRUE(sandbox.wait_starts("beta", 2)) << sandbox.output();
    EXPECT_EQ(exit_lines(sandbox), (std::vector<std::string>{"alpha exited normally with code(130)",
                                                              "beta exited normally with code(7)"}));
    EXPECT_EQ(argvs(sandbox, "beta").back(), plugin_argv("beta", {"-r", "130"}));
    EXPECT_FALSE(has_line(sandbox.output(), "No such pid(" + std::to_string(sandbox.starts("beta").at(0).pid) +
                                                ") for reexec"));
}

// A new pass kills the programs still running; with independent restarts
// their endings are logged as theirs, not as strangers'.
TEST(IndependentRestarts, ProgramsKilledByANewPassGetTheirExitLines) {
    Sandbox sandbox;
    install(sandbox, {"alpha", "beta"}, kIndependent);
    sandbox.set_plan("alpha", {"sleepms 300 exit 160", "block"});
    sandbox.set_plan("beta", {"block", "block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("beta", 2)) << sandbox.output();
    ASSERT_TRUE(wait_until([&] { return exit_lines(sandbox).size() == 2; }, std::chrono::seconds(5))) << sandbox.output();
    EXPECT_EQ(exit_lines(sandbox), (std::vector<std::string>{"alpha exited normally with code(160)",
                                                              "beta killed by signal(9)"}));
    EXPECT_EQ(argvs(sandbox, "beta").back(), (Argv{"beta", "-r", "160"}));
    EXPECT_EQ(sandbox.output().find("for reexec"), std::string::npos) << sandbox.output();
}

// Unusable values of the two members are each ignored with their line, and
// the programs run as without them.
TEST(IndependentRestarts, BadValuesAreIgnoredWithALine) {
    Sandbox sandbox;
    install(sandbox, {"alpha"}, R"(,"independent_restarts":"yes","unpack_timeout":0)");
    sandbox.set_plan("alpha", {"block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    EXPECT_TRUE(sandbox.wait_output("independent_restarts ignored: must be true or false"));
    EXPECT_TRUE(sandbox.wait_output("unpack_timeout ignored: must be an integer from 1 to 86400"));
}

// kestal-status during two pending restarts shows each program's own due time.
TEST(IndependentRestarts, StatusShowsEachPendingRestart) {
    Sandbox sandbox;
    install(sandbox, {"alpha", "beta"}, kIndependent);
    sandbox.install_status();
    sandbox.set_plan("alpha", {"signal 11", "block"});
    sandbox.set_plan("beta", {"sleepms 500 exit 2", "block"});
    sandbox.start({});
    ASSERT_TRUE(wait_until([&] { return exit_lines(sandbox).size() == 2; }, std::chrono::seconds(5))) << sandbox.output();
    ASSERT_TRUE(wait_until([&] {
        const Json state(cJSON_Parse(sandbox.read_file("/tmp/.uci/kestal-supervisor.state").value_or("").c_str()));
        return state && has(program(state.get(), 0), "restart_due") && has(program(state.get(), 1), "restart_due");
    }));
    Sandbox::Command status;
    status.file = kStatusPath;
    status.argv0 = "kestal-status";
    status.args = {"-j"};
    const ExecResult json = sandbox.exec(status);
    const Json root(cJSON_Parse(json.output.c_str()));
    ASSERT_TRUE(root) << json.output;
    const cJSON* programs = member(root.get(), "programs");
    const double alpha_due = number(cJSON_GetArrayItem(programs, 0), "restart_due_seconds");
    const double beta_due = number(cJSON_GetArrayItem(programs, 1), "restart_due_seconds");
    EXPECT_GT(alpha_due, 50);
    EXPECT_LE(alpha_due, 60);
    EXPECT_GE(beta_due, 0);
    EXPECT_LE(beta_due, 10);

    status.args = {"-p"};
    const std::string prom = sandbox.exec(status).output;
    EXPECT_NE(prom.find("kestal_program_restart_due_timestamp_seconds{supervisor=\"kestal-supervisor\",program=\"alpha\"}"),
              std::string::npos)
        << prom;
    EXPECT_NE(prom.find("kestal_program_restart_due_timestamp_seconds{supervisor=\"kestal-supervisor\",program=\"beta\"}"),
              std::string::npos);
    status.args = {};
    const std::string text = sandbox.exec(status).output;
    std::size_t due = 0;
    for (std::size_t at = text.find("restart due in"); at != std::string::npos; at = text.find("restart due in", at + 1)) ++due;
    EXPECT_EQ(due, 2u) << text;
}

}  // namespace
}  // namespace kestal_e2e
