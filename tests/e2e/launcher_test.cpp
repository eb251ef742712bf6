// SPDX-License-Identifier: MIT
// Starting and stopping supervised programs: exec failures, the parent-death
// signal, killing stray instances by name, and plugin mode.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

// Runs the supervisor in a sandbox and judges it from outside, by its output, exit status, exit
// lines and the start and SIGTERM marks of fake programs. Each test plants its files first, starts
// the supervisor, then waits for an exit or a number of starts before it checks results, because
// the processes run concurrently with the test. Parameter tables vary the exec error, the program
// name or the boot record, and their labels or indexes become the test names.
struct ExecFailure {
    const char* label;
    bool present;  // a file that is there but may not be executed
    const char* error;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ExecFailure& c, std::ostream* os) { *os << c.label; }

class UnstartableProgram : public ::testing::TestWithParam<ExecFailure> {};

TEST_P(UnstartableProgram, FailsTheBootAndEndsSupervisionWithoutRecord) {
    Sandbox sandbox;
    sandbox.install_supervisor();
    sandbox.write_file("/opt/kestal/config", "{}");  // the default program
    // Mode 0644 makes exec fail with EACCES; without the file it fails with ENOENT. The two error
    // texts tell the cases apart.
    if (GetParam().present) sandbox.write_file("/opt/kestal/kestal-dpi-inner", "#!/bin/sh\n", 0644);
    sandbox.start({});

    EXPECT_EQ(sandbox.wait_exit(), 0);
    EXPECT_EQ(sandbox.output(), std::string("failed to exec kestal-dpi-inner, error is ") + GetParam().error +
                                    "\nfailed for normal boot, exit\n");
    // The failed exec still counts as an ending: it is logged as exit code 129.
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"kestal-dpi-inner exited normally with code(129)"});
}

INSTANTIATE_TEST_SUITE_P(Exec, UnstartableProgram,
                         ::testing::Values(ExecFailure{"Missing", false, "No such file or directory"},
                                           ExecFailure{"NotExecutable", true, "Permission denied"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ParentDeath, ChildrenGetSigtermWhenTheSupervisorIsKilled) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1)) << sandbox.output();
    pid_t supervisor = -1;
    // The test signals from outside the sandbox, so it needs the pid as the host sees it, which
    // may not be available at once.
    ASSERT_TRUE(wait_until([&] { return (supervisor = sandbox.host_pid(sandbox.main_pid())) > 0; }));

    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);

    // A death by signal is reported the shell's way: 128 + 9 = 137.
    EXPECT_EQ(sandbox.wait_exit(), 128 + SIGKILL);
    for (const char* name : {"alpha", "beta"}) {
        // Exactly one SIGTERM per program, received by the process of its first start.
        EXPECT_EQ(sandbox.terms(name), std::vector<int>{sandbox.starts(name).at(0).pid}) << name;
    }
}

// ---------------------------------------------------------------------------

class StrayInstance : public ::testing::TestWithParam<const char*> {};

TEST_P(StrayInstance, IsKilledByNameBeforeTheFirstStart) {
    const std::string name = GetParam();
    const std::string path = std::string(kProgDir) + "/" + name;
    const std::string started = std::string(kFakeDir) + "/" + name + ".start1";
    Sandbox sandbox;
    install_programs(sandbox, {name});

    // The stray runs before the supervisor, as an orphan of the sandbox.
    Sandbox::Command command;
    // Holds the supervisor back until the stray has left its start marker, for at least 60 s (3000
    // rounds of 0.02 s). The stray is therefore start 1 and the supervised program start 2.
    command.prelude = "( " + sh_quote(path) + " & )\n" +
                      "i=0; while [ ! -e " + sh_quote(started) + " ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done";
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts(name, 2)) << sandbox.output();
    const auto starts = sandbox.starts(name);
    // The shell starts the stray by full path, the supervisor passes the bare name, so argv[0]
    // shows which start is which.
    EXPECT_EQ(starts[0].argv, Argv{path});
    EXPECT_EQ(starts[1].argv, Argv{name});
    EXPECT_TRUE(wait_until([&] { return !sandbox.alive(starts[0].pid); })) << "the stray survived";
    EXPECT_TRUE(sandbox.alive(starts[1].pid));
    EXPECT_TRUE(sandbox.terms(name).empty());  // SIGKILL, not SIGTERM
    // The third name would create this file if a shell in /opt/kestal interpreted it.
    EXPECT_FALSE(sandbox.exists("/opt/kestal/pwned"));
}

// The second name has 16 characters, one more than the kernel keeps, and the last begins with a
// dash, which could be taken for an option. Tests are named by index because these names hold
// characters GoogleTest does not allow.
INSTANTIATE_TEST_SUITE_P(Names, StrayInstance,
                         ::testing::Values("alpha",
                                           "kestal-dpi-inner",  // longer than a kernel task name
                                           "we ird;touch pwned;$(x)", "-dash 'quoted' \"name\""),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

// ---------------------------------------------------------------------------

struct RecordCase {
    const char* label;
    const char* record;
    std::vector<std::string> args;
    Argv child_argv;
    bool record_kept;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.label; }

class BootRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(BootRecord, DecidesWhereAndHowProgramsStart) {
    const RecordCase& c = GetParam();
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    // With alpha in both directories a start can succeed either way, and argv shows which way was
    // chosen.
    sandbox.install_fake("/data/alpha");
    sandbox.write_file("/data/.bootchk", c.record);
    Sandbox::Command command;
    command.args = c.args;
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    EXPECT_EQ(argvs(sandbox, "alpha"), std::vector<Argv>{c.child_argv});
    // A kept record must be unchanged to the byte; nullopt means the file is gone.
    EXPECT_EQ(sandbox.read_file("/data/.bootchk"), c.record_kept ? std::optional<std::string>(c.record) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    PluginMode, BootRecord,
    ::testing::Values(
        RecordCase{"Plugin", R"({"version":"4.9.08.2","plugindata":1})", {}, plugin_argv("alpha"), true},
        RecordCase{"PluginWithDebug", R"({"version":"4.9.08.2","plugindata":1})", {"x"},
                   plugin_argv("alpha", {"-d"}), true},
        RecordCase{"OlderVersionIsRemoved", R"({"version":"4.9.08.1","plugindata":1})", {}, {"alpha"}, false},
        RecordCase{"NoVersionIsKept", R"({"plugindata":1})", {}, {"alpha"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_e2e
