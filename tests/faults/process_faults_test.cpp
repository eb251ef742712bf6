// SPDX-License-Identifier: MIT
// Faults around processes: child creation refused at each kind of start,
// killall that cannot be executed, the supervisor killed at random points,
// and ten supervisors started at once under one name.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <optional>
#include <random>
#include <set>

#include "fault_support.h"

namespace kestal_faults {
namespace {

// ---------------------------------------------------------------------------
// Child creation (clone) refused. The supervisor's child starts are counted
// in the order it makes them: one per killall at the start of a pass, one per
// program started.

struct ForkCase {
    const char* label;
    const char* fault;
    const char* held;
    int fail_fork;
    std::map<std::string, std::vector<std::string>> plans;
    const char* record;                            // planted before the start, or null
    std::map<std::string, std::size_t> starts;     // starts each program must have made (at least, then exactly)
    std::optional<std::string> exact_output;       // once the supervisor ended, or while it runs
    bool ends = true;                              // the supervisor ends (with status 0)
    std::vector<std::string> terminated;           // their last instance got SIGTERM
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.label; }

class ForkRefused : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkRefused, SupervisionTakesTheDocumentedPath) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the LD_PRELOAD shims";
    const ForkCase& c = GetParam();
    record_fault(c.fault, c.held);
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    for (const auto& [name, plan] : c.plans) sandbox.set_plan(name, plan);
    if (c.record) sandbox.write_file(kRecord, c.record);
    Sandbox::Command command;
    command.sleep_shim = true;
    command.fail_fork = c.fail_fork;
    sandbox.start(command);

    for (const auto& [name, count] : c.starts) {
        ASSERT_TRUE(sandbox.wait_starts(name, count)) << name << "\n" << sandbox.output();
    }
    if (c.ends) {
        EXPECT_EQ(sandbox.wait_exit(), 0);
    } else {
        EXPECT_TRUE(sandbox.running());
    }
    for (const auto& [name, count] : c.starts) EXPECT_EQ(sandbox.starts(name).size(), count) << name;
    if (c.exact_output) {
        EXPECT_EQ(sandbox.output(), *c.exact_output);
    }
    EXPECT_EQ(sandbox.read_file(kRecord), c.record ? std::optional<std::string>(c.record) : std::nullopt);
    // Whatever was started and not stopped before got SIGTERM (a child that
    // had not reached its program yet never shows a start).
    for (const auto& name : c.terminated) {
        for (const auto& start : sandbox.starts(name)) {
            const auto terms = sandbox.terms(name);
            EXPECT_NE(std::find(terms.begin(), terms.end(), start.pid), terms.end()) << name << " got no SIGTERM";
        }
    }
}

const std::string kAfterBeta = "waitfor /tmp/fake/beta.start1 ";

INSTANTIATE_TEST_SUITE_P(
    Forks, ForkRefused,
    ::testing::Values(
        ForkCase{"ForTheKillallOfAPass", "creating the child fails for the killall at the start of a boot pass",
                 "that killall is skipped without a message; every program still starts and supervision goes on",
                 1, {}, kCurrentRecord, {{"alpha", 1}, {"beta", 1}}, std::string(), false, {}},
        ForkCase{"ForTheSecondProgramOfThePass", "creating the child fails for the second program of the first boot pass",
                 "\"failed to fork\", supervisor ends with status 0, boot-check record left in place, "
                 "the program started before is stopped with it",
                 4, {}, kCurrentRecord, {{"beta", 0}}, std::string("failed to fork\n"), true, {"alpha"}},
        ForkCase{"ForTheFirstProgramOfALaterPass",
                 "creating the child fails for the first program of a boot pass that exit code 160 started",
                 "\"failed to fork\", supervisor ends with status 0, boot-check record left in place",
                 7, {{"alpha", {kAfterBeta + "exit 160"}}}, kCurrentRecord, {{"alpha", 1}, {"beta", 1}},
                 std::string("failed to fork\n"), true, {}},
        ForkCase{"ForARestartWithoutRecord", "creating the child fails when a program is restarted, no boot-check record",
                 "failed-boot path: \"failed to fork\" then \"failed for normal boot, exit\", status 0, "
                 "the other program gets SIGTERM",
                 5, {{"alpha", {kAfterBeta + "exit 7"}}}, nullptr, {{"alpha", 1}, {"beta", 1}},
                 std::string("Will restart normal prog after 10 secs\nfailed to fork\nfailed for normal boot, exit\n"),
                 true, {"beta"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

TEST(KillallMissing, ProgramsStillStartAndTheSupervisorsOwnChildrenAreStillStopped) {
    record_fault("killall cannot be executed (/dev/null bound over it)",
                 "no message; programs start and a new pass starts them again; the last pass's own children are "
                 "still stopped (by pid); only an instance the supervisor did not start survives");
    Sandbox::Options options;
    options.without_killall = true;
    Sandbox sandbox(options);
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.set_plan("beta", {"waitfor /tmp/fake/alpha.start2 exit 160"});

    // A stray alpha runs before the supervisor, as an orphan of the sandbox.
    Sandbox::Command command;
    command.prelude = "( /opt/kestal/alpha & )\n"
                      "i=0; while [ ! -e /tmp/fake/alpha.start1 ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done";
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 3) && sandbox.wait_starts("beta", 2)) << sandbox.output();
    const auto alpha = sandbox.starts("alpha");
    EXPECT_EQ(alpha[2].argv, (Argv{"alpha", "-r", "160"}));
    EXPECT_EQ(argvs(sandbox, "beta"), (std::vector<Argv>{{"beta"}, {"beta", "-r", "160"}}));
    const std::string reaped = "No such pid(" + std::to_string(alpha[1].pid) + ") for reexec";
    EXPECT_TRUE(sandbox.wait_output(reaped)) << sandbox.output();
    EXPECT_EQ(sandbox.output(), reaped + "\n");
    EXPECT_FALSE(sandbox.alive(alpha[1].pid));
    EXPECT_TRUE(sandbox.alive(alpha[0].pid)) << "the stray was killed after all";
    EXPECT_TRUE(sandbox.alive(alpha[2].pid));
    EXPECT_TRUE(sandbox.running());
}

// ---------------------------------------------------------------------------
// SIGKILL at random points. Each start N of a churning program follows plan
// line N: it pauses a few milliseconds, leaves the marker <name>.exit<N> and
// exits, so that afterwards every instance that did not end by itself is
// known. A steady program runs until it is stopped, so a SIGTERM that never
// comes cannot be hidden by an instance that ends by itself.

struct KillWorkload {
    const char* label;
    std::vector<std::string> churning;
    std::vector<std::string> steady;
    int exit_code;  // 3: single restarts; 160: a new pass at every ending
};

std::vector<std::string> churn_plan(const std::string& name, int code, std::mt19937& gen) {
    std::uniform_int_distribution<int> pause_ms(5, 40);
    std::vector<std::string> plan;
    for (int n = 1; n <= 400; ++n) {
        plan.push_back("sleepms " + std::to_string(pause_ms(gen)) + " touch /tmp/fake/" + name + ".exit" +
                       std::to_string(n) + " exit " + std::to_string(code));
    }
    return plan;
}

TEST(KilledAtRandomPoints, EveryRunningChildGetsSigtermAndNothingIsLeftBehind) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the sleep shim";
    record_fault("the supervisor is killed with SIGKILL at pseudo-random moments of a busy cycle (12 runs, "
                 "restarts and new passes, fixed generator state)",
                 "every program instance still running gets SIGTERM, and no process of the sandbox is left "
                 "behind (the sandbox's init finds nothing left to wait for)");
    // With new passes at every ending, a steady program would be stopped by
    // each pass with SIGKILL: there only the churning one is watched.
    const KillWorkload workloads[] = {{"restarts", {"alpha"}, {"beta"}, 3}, {"passes", {"alpha"}, {}, 160}};
    std::mt19937 gen(0x6b657374);  // fixed, so every run kills at the same offsets
    std::uniform_int_distribution<int> delay_ms(0, 400);

    for (int run = 0; run < 12; ++run) {
        const KillWorkload& w = workloads[run % 2];
        const int delay = delay_ms(gen);
        SCOPED_TRACE(std::string(w.label) + " run " + std::to_string(run) + ", killed after " +
                     std::to_string(delay) + " ms");
        std::vector<std::string> programs = w.churning;
        programs.insert(programs.end(), w.steady.begin(), w.steady.end());
        Sandbox sandbox;
        install_programs(sandbox, programs);
        for (const auto& name : w.churning) sandbox.set_plan(name, churn_plan(name, w.exit_code, gen));
        Sandbox::Command command;
        command.sleep_shim = true;
        sandbox.start(command);
        const pid_t supervisor = sandbox.main_host_pid();
        ASSERT_GT(supervisor, 0) << sandbox.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ASSERT_EQ(::kill(supervisor, SIGKILL), 0);

        // The sandbox's init waits for every process left in it.
        ASSERT_EQ(sandbox.wait_exit(), 128 + SIGKILL) << "processes were left behind";
        std::size_t started = 0;
        std::size_t checked = 0;
        for (const auto& name : programs) {
            const auto starts = sandbox.starts(name);
            const auto terms = sandbox.terms(name);
            started += starts.size();
            for (std::size_t n = 1; n <= starts.size(); ++n) {
                const int pid = starts[n - 1].pid;
                const bool exited = sandbox.exists("/tmp/fake/" + name + ".exit" + std::to_string(n));
                const bool replaced = n < starts.size();  // a new pass stopped it, or it had exited
                const bool termed = std::find(terms.begin(), terms.end(), pid) != terms.end();
                if (!exited && !replaced) {
                    EXPECT_TRUE(termed) << name << " start " << n << " (pid " << pid << ") got no SIGTERM";
                    ++checked;
                }
            }
        }
        std::printf("  %-8s run %2d: killed after %3d ms, %3zu starts, %zu running instance(s) got SIGTERM\n",
                    w.label, run, delay, started, checked);
    }
}

// ---------------------------------------------------------------------------

TEST(TenAtOnce, ExactlyOneRunsAndTheRunFileHoldsOnlyItsLines) {
    if (!runs_natively()) GTEST_SKIP() << "the instances are started by a shell, without the emulator";
    record_fault("ten supervisors started at the same moment under one name (3 rounds)",
                 "exactly one runs and starts programs; the nine others print the refusal and end with status 0; "
                 "the run file holds only the winner's directory line and exit lines");
    constexpr int kInstances = 10;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sandbox sandbox;
        install_programs(sandbox, {"alpha"});
        sandbox.set_plan("alpha", {"waitfor /tmp/fake/next exit 160"});
        // Each instance spins until the go file appears, so all ten leave the
        // gate together; each one's output and exit status go to files.
        std::string script = "cd /\n";
        for (int i = 0; i < kInstances; ++i) {
            const std::string n = std::to_string(i);
            // The status is renamed into place whole: the test reads it as
            // soon as the name exists.
            script += "( until [ -e /tmp/fake/go ]; do :; done; /opt/kestal/kestal-supervisor >/tmp/fake/out" + n +
                      " 2>&1; echo $? >/tmp/fake/part" + n + "; mv /tmp/fake/part" + n + " /tmp/fake/status" + n +
                      " ) &\n";
        }
        script += "touch /tmp/fake/go\nwait\n";
        Sandbox::Command command;
        command.file = "/bin/sh";
        command.argv0 = "sh";
        command.args = {"-c", script};
        command.under_launcher = false;
        sandbox.start(command);

        std::vector<int> losers;
        ASSERT_TRUE(wait_until([&] {
            losers.clear();
            for (int i = 0; i < kInstances; ++i) {
                if (sandbox.exists("/tmp/fake/status" + std::to_string(i))) losers.push_back(i);
            }
            return losers.size() == kInstances - 1;
        })) << losers.size() << " ended";
        ASSERT_TRUE(sandbox.wait_starts("alpha", 1));
        int winner = -1;
        for (int i = 0; i < kInstances; ++i) {
            const std::string n = std::to_string(i);
            if (std::find(losers.begin(), losers.end(), i) == losers.end()) {
                winner = i;
                continue;
            }
            EXPECT_EQ(sandbox.read_file("/tmp/fake/status" + n), "0\n") << "instance " << i;
            EXPECT_EQ(sandbox.read_file("/tmp/fake/out" + n),
                      std::string("already in use for ") + kRunFile + "\nprocess(/opt/kestal/kestal-supervisor) "
                      "already run\n") << "instance " << i;
        }
        ASSERT_GE(winner, 0);
        EXPECT_EQ(sandbox.read_file(kRunFile), "/opt/kestal\n");

        // The winner supervises: one ending, one exit line, one new pass.
        sandbox.write_file("/tmp/fake/next", "");
        ASSERT_TRUE(sandbox.wait_starts("alpha", 2));
        EXPECT_EQ(sandbox.starts("alpha").size(), 2u);
        EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"alpha exited normally with code(160)"});
        EXPECT_EQ(lines_of(sandbox.read_file(kRunFile).value_or("")).at(0), "/opt/kestal");
        EXPECT_EQ(sandbox.read_file("/tmp/fake/out" + std::to_string(winner)).value_or("?").find("already"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace kestal_faults
