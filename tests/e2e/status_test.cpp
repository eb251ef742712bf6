// SPDX-License-Identifier: MIT
// kestal-status against the real supervisor: a program in its restart delay
// and in the SIGSEGV back-off, plugin mode, the plugin fallback and the debug
// flag, a program that ended while the supervisor sleeps, the supervisor seen
// from a pid namespace below its own, the supervisor gone, run files held or
// planted that are odd, and bad input. Text and JSON are held against the run
// file and the fake programs' own logs.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

struct CjsonDeleter {
    void operator()(cJSON* node) const { cJSON_Delete(node); }
};
using Json = std::unique_ptr<cJSON, CjsonDeleter>;

// Where kestal-status runs: in the sandbox's pid namespace (the
// supervisor's), in the suite's own (the initial one, where the lock table
// hides no holder), or in one below the sandbox's, made by bwrap.
enum class From { kSandbox, kOutside, kBelow };

ExecResult run_status(Sandbox& sandbox, const std::vector<std::string>& args = {}, From from = From::kSandbox) {
    Sandbox::Command command;
    command.file = kStatusPath;
    command.argv0 = kStatusPath;
    command.args = args;
    command.outside_pid_namespace = from == From::kOutside;
    if (from == From::kBelow) command.wrapper = {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc"};
    return sandbox.exec(command);
}

// kestal-status -j, parsed; fails the test when it is no JSON object.
Json status_json(Sandbox& sandbox, int* status, const std::vector<std::string>& args = {}, From from = From::kSandbox) {
    std::vector<std::string> all = {"-j"};
    all.insert(all.end(), args.begin(), args.end());
    const ExecResult result = run_status(sandbox, all, from);
    *status = result.status;
    Json json(cJSON_Parse(result.output.c_str()));
    EXPECT_TRUE(json && cJSON_IsObject(json.get())) << result.output;
    return json;
}

const cJSON* member(const cJSON* node, const char* name) { return cJSON_GetObjectItemCaseSensitive(node, name); }
bool has(const cJSON* node, const char* name) { return member(node, name) != nullptr; }
double number(const cJSON* node, const char* name) {
    const cJSON* item = member(node, name);
    EXPECT_TRUE(cJSON_IsNumber(item)) << name;
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}
std::string text(const cJSON* node, const char* name) {
    const char* value = cJSON_GetStringValue(member(node, name));
    EXPECT_NE(value, nullptr) << name;
    return value ? value : "";
}
bool flag(const cJSON* node, const char* name) {
    const cJSON* item = member(node, name);
    EXPECT_TRUE(cJSON_IsBool(item)) << name;
    return cJSON_IsTrue(item);
}
const cJSON* program(const cJSON* root, int index) { return cJSON_GetArrayItem(member(root, "programs"), index); }

// The run file's exit lines whole, with their time stamps.
std::vector<std::string> stamped_lines(const Sandbox& sandbox) {
    std::vector<std::string> lines = lines_of(sandbox.read_file(kRunFile).value_or(""));
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------
// A supervisor of alpha and beta, kestal-status beside it, once alpha has
// started and the run file holds its first exit line.
void start_until_first_exit_line(Sandbox& sandbox, const char* alpha_plan, const char* beta_plan) {
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.install_status();
    sandbox.set_plan("alpha", {alpha_plan});
    sandbox.set_plan("beta", {beta_plan, "block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1));
    ASSERT_TRUE(wait_until([&] { return stamped_lines(sandbox).size() == 1; })) << sandbox.output();
}

// ---------------------------------------------------------------------------
// A program in the 10-second delay (a real one: this runs where no preload
// shim can), then up again with "-r".

TEST(StatusOfARunningSupervisor, ProgramInItsRestartDelayThenUpAgain) {
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(start_until_first_exit_line(sandbox, "block", "exit 5"));
    const std::string line = stamped_lines(sandbox)[0];
    ASSERT_TRUE(contains(line, ": beta exited normally with code(5)")) << line;

    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    ASSERT_EQ(sandbox.starts("beta").size(), 1u) << "beta came back before the report";
    EXPECT_EQ(status, 1);
    const cJSON* supervisor = member(json.get(), "supervisor");
    EXPECT_TRUE(flag(supervisor, "running"));
    EXPECT_EQ(number(supervisor, "pid"), sandbox.main_pid());
    EXPECT_EQ(text(supervisor, "mode"), "normal");
    EXPECT_FALSE(flag(supervisor, "debug"));
    EXPECT_EQ(text(supervisor, "directory"), "/opt/kestal");
    EXPECT_FALSE(has(supervisor, "record_version"));
    EXPECT_EQ(cJSON_GetArraySize(member(json.get(), "programs")), 2);

    const cJSON* alpha = program(json.get(), 0);
    EXPECT_EQ(text(alpha, "name"), "alpha");
    EXPECT_TRUE(flag(alpha, "up"));
    EXPECT_EQ(number(alpha, "pid"), sandbox.starts("alpha")[0].pid);
    EXPECT_EQ(text(alpha, "started_as"), "alpha");
    EXPECT_FALSE(has(alpha, "restart_code"));
    EXPECT_EQ(number(alpha, "endings"), 0);
    EXPECT_FALSE(has(alpha, "last_ending"));
    EXPECT_GE(number(alpha, "up_seconds"), 0);
    EXPECT_LE(number(alpha, "up_seconds"), 60);

    const cJSON* beta = program(json.get(), 1);
    EXPECT_FALSE(flag(beta, "up"));
    EXPECT_FALSE(has(beta, "pid"));
    EXPECT_EQ(number(beta, "endings"), 1);
    const cJSON* last = member(beta, "last_ending");
    EXPECT_EQ(text(last, "time"), line.substr(0, 24));
    EXPECT_EQ(number(last, "exit_code"), 5);
    EXPECT_FALSE(has(last, "signal"));
    EXPECT_EQ(text(last, "line"), line);
    EXPECT_EQ(text(beta, "down_since"), line.substr(0, 24));
    EXPECT_EQ(number(beta, "restart_delay"), 10);
    EXPECT_LE(number(beta, "restart_due_seconds"), 10);
    EXPECT_TRUE(flag(beta, "restart_estimate"));
    EXPECT_FALSE(has(beta, "waiting_for_new_pass"));

    // The text says the same, one line each; the operand may name the
    // supervisor or its run file.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"kestal-supervisor"}, {kRunFile}}) {
        const ExecResult result = run_status(sandbox, args);
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> out = lines_of(result.output);
        ASSERT_GE(out.size(), 3u) << result.output;
        EXPECT_EQ(out[0].rfind("kestal-supervisor: running, pid " + std::to_string(sandbox.main_pid()) + ", up 0d 00:", 0),
                  0u) << out[0];
        EXPECT_TRUE(contains(out[0], ", directory /opt/kestal, normal mode, debug off, 1 exit line")) << out[0];
        EXPECT_EQ(out[1].rfind("  alpha: up, pid " + std::to_string(sandbox.starts("alpha")[0].pid) + ", up 0d 00:", 0),
                  0u) << out[1];
        EXPECT_TRUE(contains(out[1], ", started as alpha, 0 endings")) << out[1];
        EXPECT_EQ(out[2].rfind("  beta: down since " + line.substr(0, 24) + " (0d 00:00:", 0), 0u) << out[2];
        EXPECT_TRUE(contains(out[2], ", 1 ending, last " + line + ", restart due ")) << out[2];
        EXPECT_TRUE(contains(out[2], "(estimate: 10 s delay)")) << out[2];
    }

    // Ten seconds on, beta runs again with "-r" 5: everything is up.
    ASSERT_TRUE(sandbox.wait_starts("beta", 2));
    json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 0);
    beta = program(json.get(), 1);
    EXPECT_TRUE(flag(beta, "up"));
    EXPECT_EQ(number(beta, "pid"), sandbox.starts("beta")[1].pid);
    EXPECT_EQ(number(beta, "restart_code"), 5);
    EXPECT_EQ(number(beta, "endings"), 1);
    EXPECT_FALSE(has(beta, "restart_delay"));
    EXPECT_FALSE(has(beta, "down_since"));
}

// The first SIGSEGV's 60 s back-off, served for real (no shim needed, so this
// runs against static builds too).
TEST(StatusOfARunningSupervisor, FirstSegvBackOff) {
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(start_until_first_exit_line(sandbox, "block", "signal 11"));

    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 1);
    const cJSON* beta = program(json.get(), 1);
    EXPECT_FALSE(flag(beta, "up"));
    EXPECT_EQ(number(member(beta, "last_ending"), "signal"), 11);
    EXPECT_EQ(number(beta, "restart_delay"), 60);
    EXPECT_GT(number(beta, "restart_due_seconds"), 0);
    EXPECT_LE(number(beta, "restart_due_seconds"), 60);
    EXPECT_TRUE(contains(run_status(sandbox).output, "(estimate: 60 s SIGSEGV back-off)"));
}

// A program that ends while the supervisor sleeps before another one's
// restart stays unreaped until the sleep is over; the run file still shows
// its older ending (here none). Real time again: the first back-off is 60 s.
TEST(StatusOfARunningSupervisor, ProgramEndedWhileTheSupervisorSleeps) {
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(start_until_first_exit_line(sandbox, "waitfor /tmp/fake/go exit 7", "signal 11"));
    const int alpha_pid = sandbox.starts("alpha")[0].pid;
    sandbox.write_file("/tmp/fake/go", "");
    ASSERT_TRUE(wait_until([&] { return !sandbox.alive(alpha_pid); }));

    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    ASSERT_EQ(stamped_lines(sandbox).size(), 1u) << "the sleep ended before the report";
    EXPECT_EQ(status, 1);
    const cJSON* alpha = program(json.get(), 0);
    EXPECT_FALSE(flag(alpha, "up"));
    EXPECT_FALSE(flag(alpha, "reaped"));
    EXPECT_EQ(number(alpha, "pid"), alpha_pid);
    EXPECT_FALSE(has(alpha, "down_since"));
    EXPECT_FALSE(has(alpha, "restart_delay"));
    EXPECT_EQ(number(program(json.get(), 1), "restart_delay"), 60);

    const ExecResult result = run_status(sandbox);
    EXPECT_TRUE(has_line(result.output,
                         "  alpha: ended, not yet reaped: the supervisor is sleeping before beta's restart, 0 endings"))
        << result.output;
}

// The lock table leaves out holders that the reader's pid namespace cannot
// see. From the supervisor's namespace and from the initial one the holder is
// visible; from a namespace below the supervisor's it is not, and that is
// no proof that nobody holds the lock.
TEST(StatusOfARunningSupervisor, SeenFromEachPidNamespace) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.install_status();
    sandbox.set_plan("alpha", {"block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1));

    int status = -1;
    Json json = status_json(sandbox, &status, {}, From::kOutside);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(flag(member(json.get(), "supervisor"), "running"));
    EXPECT_EQ(number(member(json.get(), "supervisor"), "pid"), sandbox.main_host_pid());
    EXPECT_EQ(number(program(json.get(), 0), "pid"), sandbox.host_pid(sandbox.starts("alpha")[0].pid));

    json = status_json(sandbox, &status, {}, From::kBelow);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 4);
    EXPECT_FALSE(has(member(json.get(), "supervisor"), "running"));
    EXPECT_FALSE(has(member(json.get(), "supervisor"), "pid"));
    const ExecResult below = run_status(sandbox, {}, From::kBelow);
    EXPECT_EQ(below.status, 4);
    EXPECT_EQ(lines_of(below.output)[0].rfind("kestal-supervisor: running state unknown, directory /opt/kestal", 0), 0u)
        << below.output;
    EXPECT_TRUE(has_line(below.output, "  alpha: state unknown, 0 endings")) << below.output;
    EXPECT_TRUE(has_line(below.output, "  note: no holder of the run file's lock is visible, and this pid namespace "
                                       "may hide one: running state unknown"))
        << below.output;
}

// ---------------------------------------------------------------------------
// The SIGSEGV back-off: the first delay passes at once (sleep shim), the
// second (660 s) is served for real while the report is taken.

struct BackOffCase {
    const char* label;
    bool plugin;
    bool debug;
};

void PrintTo(const BackOffCase& c, std::ostream* os) { *os << c.label; }

class StatusInBackOff : public ::testing::TestWithParam<BackOffCase> {};

TEST_P(StatusInBackOff, SecondSegvWaitsSixHundredSixtySeconds) {
    const BackOffCase& c = GetParam();
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the LD_PRELOAD sleep shim";
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.install_status();
    if (c.plugin) {
        // With the fallback on: two short runs count, the third would fall back.
        sandbox.write_file(std::string(kProgDir) + "/config",
                           "{\"__watch\":{\"processes\":[{\"base\":\"alpha\"},{\"base\":\"beta\"}],"
                           "\"plugin_fallback\":{\"failures\":3,\"healthy_after\":300}}}");
        sandbox.write_file("/data/.bootchk", "{\"version\":\"4.9.08.2\",\"plugindata\":1}");
        sandbox.install_fake("/data/alpha");
        sandbox.install_fake("/data/beta");
    }
    sandbox.set_plan("alpha", {"block"});
    sandbox.set_plan("beta", {"signal 11", "signal 11", "block"});
    Sandbox::Command command;
    command.sleep_shim = true;
    command.sleep_real_from = 2;
    if (c.debug) command.args = {"-d"};
    sandbox.start(command);
    ASSERT_TRUE(wait_until([&] { return sandbox.sleeps().size() == 2; })) << sandbox.output();
    ASSERT_EQ(sandbox.sleeps(), (std::vector<unsigned>{60, 660}));
    const std::vector<std::string> lines = stamped_lines(sandbox);
    ASSERT_EQ(lines.size(), 2u);

    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 1);
    const cJSON* supervisor = member(json.get(), "supervisor");
    EXPECT_EQ(text(supervisor, "mode"), c.plugin ? "plugin" : "normal");
    EXPECT_EQ(has(supervisor, "record_version"), c.plugin);
    if (c.plugin) {
        EXPECT_EQ(text(supervisor, "record_version"), "4.9.08.2");
    }
    EXPECT_EQ(flag(supervisor, "debug"), c.debug);
    EXPECT_EQ(number(supervisor, "exit_lines"), 2);
    EXPECT_EQ(has(supervisor, "plugin_fallback"), c.plugin);
    if (c.plugin) {
        EXPECT_EQ(number(member(supervisor, "plugin_fallback"), "failures"), 3);
        EXPECT_EQ(number(member(supervisor, "plugin_fallback"), "healthy_after"), 300);
    }

    const cJSON* alpha = program(json.get(), 0);
    EXPECT_EQ(text(alpha, "started_as"), c.plugin ? "/data//alpha" : "alpha");
    EXPECT_EQ(number(alpha, "pid"), sandbox.starts("alpha")[0].pid);

    const cJSON* beta = program(json.get(), 1);
    EXPECT_FALSE(flag(beta, "up"));
    EXPECT_EQ(number(beta, "endings"), 2);
    const cJSON* last = member(beta, "last_ending");
    EXPECT_EQ(number(last, "signal"), 11);
    EXPECT_FALSE(has(last, "exit_code"));
    EXPECT_EQ(text(last, "line"), lines[1]);
    EXPECT_EQ(number(beta, "restart_delay"), 660);
    EXPECT_GT(number(beta, "restart_due_seconds"), 600);
    EXPECT_LE(number(beta, "restart_due_seconds"), 660);
    // How long beta ran is the supervisor's to know: a fallback may come instead.
    EXPECT_EQ(has(beta, "fallback_possible"), c.plugin);

    const ExecResult result = run_status(sandbox);
    // Both reports in the test log, as an example of a program in back-off.
    std::printf("%s", result.output.c_str());
    std::printf("%s\n", run_status(sandbox, {"-j"}).output.c_str());
    const std::vector<std::string> out = lines_of(result.output);
    ASSERT_GE(out.size(), 3u) << result.output;
    EXPECT_TRUE(contains(out[0], c.plugin ? ", plugin mode (record version 4.9.08.2), " : ", normal mode, ")) << out[0];
    EXPECT_TRUE(contains(out[0], c.debug ? ", debug on, " : ", debug off, ")) << out[0];
    EXPECT_TRUE(contains(out[2], ", 2 endings, last " + lines[1] + ", restart due in 0d 00:1")) << out[2];
    EXPECT_TRUE(contains(out[2], c.plugin ? "(estimate: 660 s SIGSEGV back-off; a plugin fallback may replace it)"
                                          : "(estimate: 660 s SIGSEGV back-off)"))
        << out[2];
    EXPECT_EQ(contains(out[0], ", plugin fallback after 3 failed runs shorter than 300 s, "), c.plugin) << out[0];
}

INSTANTIATE_TEST_SUITE_P(Modes, StatusInBackOff,
                         ::testing::Values(BackOffCase{"normal", false, false},
                                           BackOffCase{"plugin_debug", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// No supervisor: the last run as the run file tells it, then planted run
// files and bad input, in one sandbox whose main program only waits.

class StatusWithoutSupervisor : public ::testing::Test {
protected:
    void SetUp() override {
        install_programs(sandbox_, {"alpha", "beta"});
        sandbox_.install_status();
        Sandbox::Command idle;
        idle.file = "/bin/sleep";
        idle.argv0 = "sleep";
        idle.args = {"200"};
        idle.under_launcher = false;
        sandbox_.start(idle);
        ASSERT_TRUE(wait_until([&] { return sandbox_.main_pid() > 0; }));
    }

    Sandbox sandbox_;
};

TEST_F(StatusWithoutSupervisor, LastRunAfterAFailedNormalBoot) {
    sandbox_.set_plan("alpha", {"block"});
    sandbox_.set_plan("beta", {"exit 129"});
    Sandbox::Command supervisor;
    const ExecResult run = sandbox_.exec(supervisor);
    ASSERT_TRUE(contains(run.output, "failed for normal boot, exit")) << run.output;
    const std::vector<std::string> lines = stamped_lines(sandbox_);
    ASSERT_EQ(lines.size(), 1u);

    int status = -1;
    Json json = status_json(sandbox_, &status, {}, From::kOutside);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 3);
    const cJSON* supervisor_json = member(json.get(), "supervisor");
    EXPECT_FALSE(flag(supervisor_json, "running"));
    EXPECT_FALSE(has(supervisor_json, "pid"));
    EXPECT_FALSE(has(supervisor_json, "debug"));
    EXPECT_EQ(text(supervisor_json, "directory"), "/opt/kestal");
    EXPECT_FALSE(flag(program(json.get(), 0), "up"));
    EXPECT_EQ(number(program(json.get(), 0), "endings"), 0);
    const cJSON* beta = program(json.get(), 1);
    EXPECT_EQ(number(member(beta, "last_ending"), "exit_code"), 129);
    EXPECT_FALSE(has(beta, "restart_delay"));
    EXPECT_FALSE(has(beta, "waiting_for_new_pass"));

    const ExecResult result = run_status(sandbox_, {}, From::kOutside);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "kestal-supervisor: not running; last run: directory /opt/kestal, normal mode, 1 exit line\n"
                             "  alpha: not running, 0 endings\n"
                             "  beta: not running, 1 ending, last " + lines[0] + "\n");

    // From the sandbox's pid namespace, below the initial one, no holder in
    // the lock table proves nothing.
    const ExecResult inside = run_status(sandbox_);
    EXPECT_EQ(inside.status, 4);
    EXPECT_TRUE(contains(inside.output, "kestal-supervisor: running state unknown, directory /opt/kestal")) << inside.output;
    EXPECT_TRUE(has_line(inside.output, "  beta: state unknown, 1 ending, last " + lines[0])) << inside.output;

    // No run file at all.
    const ExecResult none = run_status(sandbox_, {"other"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.output, "other: not running, no run file /tmp/.uci/other.run\n");
}

std::string exit_line(const std::string& name, const std::string& tail) {
    return "Wed Dec 16 23:44:02 2026: " + name + " " + tail + "\n";
}

struct PlantedCase {
    const char* label;
    std::string content;
    int programs;  // rows in "programs"
    int beta_endings;
    int skipped;
    bool compacted;
    const char* note;  // a note the text must carry, or null
};

std::vector<PlantedCase> planted_cases() {
    std::string compacted = "/opt/kestal\n";
    int lines = 0;
    while (compacted.size() < 33 * 1024) {
        compacted += exit_line("beta", "killed by signal(11)");
        ++lines;
    }
    const std::string cut = std::string(255, 'x');  // a line cut at 255 bytes, continued
    return {
        {"compacted", compacted, 2, lines, 0, true,
         "the run file may have been compacted at 64 KiB: endings are counted in the lines left"},
        {"garbled",
         "/opt/kestal\n" + exit_line("beta", "exited normally with code(3)") + "garbage\n" + cut +
             exit_line("beta", "killed by signal(9)") + exit_line("alpha", "exited normally with code(") +
             "Wed Dec 16 23:44:0",
         2, 2, 4, false, "4 lines of the run file skipped (cut short or garbled)"},
        {"directory_gone", "/opt/gone\n" + exit_line("beta", "killed by signal(9)"), 0, 0, 0, false,
         "no readable config in /opt/gone: programs unknown"},
        {"directory_without_config", "/tmp\n", 0, 0, 0, false, "no readable config in /tmp: programs unknown"},
        {"empty", "", 0, 0, 0, false, "the run file names no program directory: programs unknown"},
    };
}

TEST_F(StatusWithoutSupervisor, PlantedRunFilesAreReadNotRefused) {
    for (const PlantedCase& c : planted_cases()) {
        SCOPED_TRACE(c.label);
        const std::string path = std::string("/tmp/.uci/") + c.label + ".run";
        sandbox_.write_file(path, c.content);
        int status = -1;
        Json json = status_json(sandbox_, &status, {path}, From::kOutside);
        ASSERT_TRUE(json);
        EXPECT_EQ(status, 3);
        const cJSON* supervisor = member(json.get(), "supervisor");
        EXPECT_EQ(text(supervisor, "name"), c.label);
        EXPECT_EQ(number(supervisor, "run_file_bytes"), static_cast<double>(c.content.size()));
        EXPECT_EQ(number(supervisor, "lines_skipped"), c.skipped);
        EXPECT_EQ(flag(supervisor, "maybe_compacted"), c.compacted);
        EXPECT_EQ(cJSON_GetArraySize(member(json.get(), "programs")), c.programs);
        if (c.programs == 2) {
            EXPECT_EQ(number(program(json.get(), 1), "endings"), c.beta_endings);
        }

        const ExecResult result = run_status(sandbox_, {path}, From::kOutside);
        EXPECT_EQ(result.status, 3);
        if (c.note) {
            EXPECT_TRUE(has_line(result.output, std::string("  note: ") + c.note)) << result.output;
        }
    }
}

TEST_F(StatusWithoutSupervisor, BadInputIsOneLineAndStatusTwo) {
    sandbox_.write_file("/tmp/.uci/real.run", "/opt/kestal\n");
    ASSERT_EQ(::symlink("real.run", sandbox_.host("/tmp/.uci/link.run").c_str()), 0);
    ASSERT_EQ(::mkfifo(sandbox_.host("/tmp/.uci/fifo.run").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(sandbox_.host("/tmp/.uci/dir.run").c_str(), 0755), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"/tmp/.uci/link.run"}, "kestal-status: /tmp/.uci/link.run: refused: the run file is a symbolic link\n"},
        {{"link"}, "kestal-status: /tmp/.uci/link.run: refused: the run file is a symbolic link\n"},
        {{"/tmp/.uci/fifo.run"}, "kestal-status: /tmp/.uci/fifo.run: refused: the run file is not a regular file\n"},
        {{"/tmp/.uci/dir.run"}, "kestal-status: /tmp/.uci/dir.run: refused: the run file is not a regular file\n"},
        {{"/proc/self/mem"}, "kestal-status: /proc/self/mem: cannot read the run file: EIO\n"},
        {{"-x"}, "usage: kestal-status [-j] [RUNFILE | NAME]\n"},
        {{"a", "b"}, "usage: kestal-status [-j] [RUNFILE | NAME]\n"},
        {{""}, "usage: kestal-status [-j] [RUNFILE | NAME]\n"},
        {{"-j", std::string(5000, 'n')}, "kestal-status: the run file's path is too long\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0].substr(0, 40));
        const ExecResult result = run_status(sandbox_, c.args);
        EXPECT_EQ(result.status, 2);
        // EIO stands for the C library's own text: glibc's and uClibc-ng's,
        // or musl's.
        const std::size_t eio = c.message.find("EIO\n");
        if (eio == std::string::npos) {
            EXPECT_EQ(result.output, c.message);
        } else {
            const std::string head = c.message.substr(0, eio);
            EXPECT_TRUE(result.output == head + "Input/output error\n" || result.output == head + "I/O error\n")
                << result.output;
        }
    }

    // A report that cannot be written (a full device) says so.
    Sandbox::Command full;
    full.file = kStatusPath;
    full.argv0 = kStatusPath;
    full.args = {"/tmp/.uci/real.run"};
    full.wrapper = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    const ExecResult result = sandbox_.exec(full);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "kestal-status: cannot write the output: No space left on device\n");
}

// ---------------------------------------------------------------------------
// A run file whose lock is held (by flock(1), the sandbox's main program),
// with contents that differ from case to case: what cannot be known is not
// claimed, and what comes from the files is shown safely.

class StatusWithAHeldRunFile : public ::testing::Test {
protected:
    void SetUp() override {
        install_programs(sandbox_, {"alpha"});
        sandbox_.install_status();
        sandbox_.write_file(kHeld, "");
        Sandbox::Command holder;
        holder.file = "/usr/bin/flock";
        holder.argv0 = "flock";
        holder.args = {"-x", kHeld, "sleep", "200"};
        holder.under_launcher = false;
        sandbox_.start(holder);
        ASSERT_TRUE(wait_until([&] { return sandbox_.main_pid() > 0; }));
        ASSERT_TRUE(wait_until([&] { return contains(run_status(sandbox_, {kHeld}).output, ": running, pid "); }));
    }

    static constexpr char kHeld[] = "/tmp/.uci/held.run";
    Sandbox sandbox_;
};

// True when `text` is well-formed UTF-8 (what strict JSON parsers demand).
bool is_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

TEST_F(StatusWithAHeldRunFile, SaysWhatItCannotKnowAndShowsFileTextsSafely) {
    const std::string odd = "al\xfepha\x1b[31m";  // not UTF-8, and a terminal command
    sandbox_.write_file("/opt/kestal/odd\xff/config", config_for({odd}));
    sandbox_.write_file("/opt/kestal/fifo/x", "");
    ASSERT_EQ(::mkfifo(sandbox_.host("/opt/kestal/fifo/config").c_str(), 0644), 0);
    sandbox_.write_file("/opt/kestal/dir/config/x", "");
    sandbox_.write_file("/opt/kestal/garbage/config", "{\"__watch\":");
    const struct {
        const char* label;
        std::string content;
        int status;
        std::string line;  // a whole line of the text
    } cases[] = {
        {"empty", "", 4, "  note: the run file names no program directory: programs unknown"},
        {"garbage lines", "garbage\n\x01\x02\n", 4, "  note: no readable config in garbage: programs unknown"},
        {"config garbled", "/opt/kestal/garbage\n", 4,
         "  note: no readable config in /opt/kestal/garbage: programs unknown"},
        {"config a FIFO", "/opt/kestal/fifo\n", 4, "  note: no readable config in /opt/kestal/fifo: programs unknown"},
        {"config a directory", "/opt/kestal/dir\n", 4,
         "  note: no readable config in /opt/kestal/dir: programs unknown"},
        {"ending ahead of the clock", "/opt/kestal\nThu Jan  1 10:00:00 2037: alpha exited normally with code(3)\n", 1,
         ""},
        {"not text", "/opt/kestal/odd\xff\nFri Aug 21 10:15:02 2015: " + odd + " killed by signal(9)\n", 1,
         "  al\\xfepha\\x1b[31m: down since Fri Aug 21 10:15:02 2015"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sandbox_.write_file(kHeld, c.content);
        const ExecResult result = run_status(sandbox_, {kHeld});
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(contains(result.output, "held: running, pid " + std::to_string(sandbox_.main_pid()))) << result.output;
        if (!c.line.empty()) {
            EXPECT_TRUE(contains(result.output, c.line + (c.line.find("note") != std::string::npos ? "\n" : ""))) << result.output;
        }
        for (char byte : result.output) EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 || byte == '\n') << result.output;
        const ExecResult json = run_status(sandbox_, {"-j", kHeld});
        EXPECT_EQ(json.status, c.status);
        EXPECT_TRUE(is_utf8(json.output)) << json.output;
        EXPECT_TRUE(Json(cJSON_Parse(json.output.c_str()))) << json.output;
    }
    // The sign of a time stamp ahead of the clock (before 2038, for a 32-bit
    // time_t).
    sandbox_.write_file(kHeld, cases[5].content);
    const std::vector<std::string> out = lines_of(run_status(sandbox_, {kHeld}).output);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1].rfind("  alpha: down since Thu Jan  1 10:00:00 2037 (-", 0), 0u) << out[1];
    // The program's name, escaped in JSON where it is not UTF-8.
    sandbox_.write_file(kHeld, cases[6].content);
    int status = -1;
    Json json = status_json(sandbox_, &status, {kHeld});
    ASSERT_TRUE(json);
    EXPECT_EQ(text(program(json.get(), 0), "name"), "al\xef\xbf\xbdpha\x1b[31m");
    EXPECT_EQ(text(member(json.get(), "supervisor"), "directory"), "/opt/kestal/odd\xef\xbf\xbd");
}

}  // namespace
}  // namespace kestal_e2e
