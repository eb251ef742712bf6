// SPDX-License-Identifier: MIT
// Supervision survives what goes on around it: the supervisor stopped for a
// while, requests that come in the same moment, a service stop during an
// unpack, a slow flash under the sync that follows it, interrupted sleeps,
// and timers that fire on time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kPackage[] = "/tmp/.uci/ttupgrade.tgz";
constexpr char kRecord[] = "/data/.bootchk";
constexpr char kPluginRecord[] = R"({"version":"4.9.08.2","plugindata":1})";
constexpr char kUnpackTool[] = "/opt/kestal/m01_load";
constexpr char kGo[] = "/tmp/fake/go";

// The programs also in the data directory, for the passes in plugin mode.
void install(const Sandbox& sandbox, const std::vector<std::string>& names, const std::string& members,
             const std::map<std::string, int>& watched = {}) {
    install_with(sandbox, names, members, watched, true);
}

void signal_supervisor(Sandbox& sandbox, int signal) { ASSERT_EQ(::kill(sandbox.main_host_pid(), signal), 0); }

bool has_missed_watchdog(const std::string& output) { return output.find("missed its watchdog") != std::string::npos; }

// A package that unpacks into /data/unpacked.txt.
std::string unpackable_package(const Sandbox& sandbox) {
    sandbox.write_file("/tmp/fake/content/unpacked.txt", "unpacked\n");
    return tar_gz(sandbox, "/tmp/fake/content", {"unpacked.txt"});
}

// Requests that come in one turn of the loop (both programs end while the
// supervisor is stopped, so that it reaps them together) are ranked as those
// that come during an unpack: a failed boot before an update, an update
// before 160. Each pair in both row orders.
TEST(SimultaneousRequests, TheWeightiestOfOneTurnIsActedOn) {
    record_fault("with independent_restarts, two programs end in the same turn with two requests (160 and 131, 160 "
                 "and 130, 160 and 129 in plugin mode, 131 and 130), in both row orders",
                 "both exit lines; the weightiest request is acted on (a failed boot before an update, an update "
                 "before 160): the update installed with its record member, or the record removed, and every "
                 "program started with -r and that code");
    struct Case {
        const char* label;
        int first;
        int second;
        bool plugin;  // the pass runs in plugin mode
    };
    const Case cases[] = {
        {"160 and 131", 160, 131, false},
        {"160 and 130", 160, 130, false},
        {"160 and 129 in plugin mode", 160, 129, true},
        {"131 and 130", 131, 130, false},
    };
    for (const Case& c : cases) {
        for (const bool swapped : {false, true}) {
            const int alpha_code = swapped ? c.second : c.first;
            const int beta_code = swapped ? c.first : c.second;
            SCOPED_TRACE(std::string(c.label) + (swapped ? ", swapped" : ""));
            Sandbox sandbox;
            install(sandbox, {"alpha", "beta"}, kIndependent);
            install_unpack_tool(sandbox);
            const std::string package = unpackable_package(sandbox);
            sandbox.write_file(kPackage, package);
            if (c.plugin) sandbox.write_file(kRecord, kPluginRecord);
            sandbox.set_plan("alpha", {std::string("waitfor ") + kGo + " exit " + std::to_string(alpha_code), "block"});
            sandbox.set_plan("beta", {std::string("waitfor ") + kGo + " exit " + std::to_string(beta_code), "block"});
            sandbox.start({});
            ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1)) << sandbox.output();
            const int alpha = sandbox.starts("alpha")[0].pid;
            const int beta = sandbox.starts("beta")[0].pid;

            signal_supervisor(sandbox, SIGSTOP);
            sandbox.write_file(kGo, "");
            const bool both_ended = wait_until([&] { return !sandbox.alive(alpha) && !sandbox.alive(beta); }, 20s);
            signal_supervisor(sandbox, SIGCONT);
            ASSERT_TRUE(both_ended);
            ASSERT_TRUE(sandbox.wait_starts("alpha", 2) && sandbox.wait_starts("beta", 2)) << sandbox.output();

            const std::string record = sandbox.read_file(kRecord).value_or("(none)");
            int acted_on = c.second;
            if (c.first == 131) acted_on = record.find("luadata") != std::string::npos ? 131 : 130;
            switch (acted_on) {
                case 129:
                    EXPECT_FALSE(sandbox.exists(kRecord)) << record;
                    EXPECT_TRUE(has_line(sandbox.output(), "failed boot, then clean bootchk, and try again"));
                    break;
                case 130:
                    EXPECT_EQ(record, kPluginRecord);
                    EXPECT_EQ(sandbox.read_file("/data/unpacked.txt").value_or(""), "unpacked\n");
                    break;
                case 131:
                    EXPECT_EQ(record, R"({"version":"4.9.08.2","luadata":1})");
                    EXPECT_EQ(sandbox.read_file("/data/init.bin").value_or(""), package);
                    break;
            }
            if (acted_on != 129) {
                EXPECT_FALSE(sandbox.exists(kPackage));
            }
            const Argv middle = {"-r", std::to_string(acted_on)};
            for (const char* name : {"alpha", "beta"}) {
                const Argv expected = acted_on == 130 ? plugin_argv(name, middle) : Argv{name, "-r", middle[1]};
                EXPECT_EQ(argvs(sandbox, name).back(), expected) << name;
            }
            EXPECT_EQ(exit_lines(sandbox).size(), 2u) << sandbox.output();
        }
    }
}

// The supervisor is stopped for 6 s (a slow flash write, a stuck log
// reader) and another program ends meanwhile. The watched program pinged
// every second all along: its pings, queued on the socket, are read before
// its deadline is judged, in both orders of the loop.
TEST(Stall, PingsQueuedDuringAStallAreReadBeforeTheDeadline) {
    record_fault("the supervisor is stopped for 6 s (SIGSTOP) while a watched program (3 s) pings every second and "
                 "another program ends, in both orders of the loop",
                 "the queued pings are read before any deadline is judged: no SIGABRT; the other ending is logged "
                 "and restarted");
    for (const bool independent : {false, true}) {
        SCOPED_TRACE(independent ? "independent" : "serial");
        Sandbox sandbox;
        install(sandbox, {"alpha", "beta"}, independent ? kIndependent : "", {{"alpha", 3}});
        sandbox.set_plan("alpha", {"ping 1000 block", "block"});
        sandbox.set_plan("beta", {std::string("waitfor ") + kGo + " exit 7", "block"});
        sandbox.start({});
        ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1)) << sandbox.output();
        std::this_thread::sleep_for(1500ms);

        // Twice the interval: every deadline judged before the queued pings
        // are read has passed.
        signal_supervisor(sandbox, SIGSTOP);
        sandbox.write_file(kGo, "");
        std::this_thread::sleep_for(6s);
        signal_supervisor(sandbox, SIGCONT);
        ASSERT_TRUE(wait_until([&] { return exit_lines(sandbox).size() == 1; }, 10s)) << sandbox.output();
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(has_missed_watchdog(sandbox.output())) << sandbox.output();
        EXPECT_EQ(sandbox.starts("alpha").size(), 1u);
        EXPECT_EQ(exit_lines(sandbox), (std::vector<std::string>{"beta exited normally with code(7)"}));
    }
}

// A service stop (SIGTERM to the supervisor) while the unpack tool runs: the
// tool ends with the supervisor, as the programs do, in both orders. What it
// had not done stays undone: no record, the package still there.
TEST(StopDuringUnpack, TheUnpackToolEndsWithTheSupervisor) {
    record_fault("SIGTERM to the supervisor while the unpack tool of an exit 130 runs, in both orders of the loop",
                 "the tool and its shell end with the supervisor, as the programs do (SIGTERM); it writes nothing "
                 "more to /data, no record is written, the package stays");
    for (const std::string members : {"", kIndependent}) {
        SCOPED_TRACE(members.empty() ? "plain" : "independent");
        Sandbox sandbox;
        install(sandbox, {"alpha", "beta"}, members);
        sandbox.write_file(kUnpackTool,
                           "#!/bin/sh\necho $$ > /tmp/fake/tool.pid\nsleep 30\ntouch /data/tool-finished\n", 0755);
        sandbox.write_file(kPackage, "package\n");
        sandbox.set_plan("alpha", {"sleepms 200 exit 130", "block"});
        sandbox.set_plan("beta", {"block", "block"});
        sandbox.start({});
        ASSERT_TRUE(wait_until([&] { return !sandbox.read_file("/tmp/fake/tool.pid").value_or("").empty(); }, 20s))
            << sandbox.output();
        signal_supervisor(sandbox, SIGTERM);
        // The sandbox ends once everything in it has ended: the tool would
        // keep it for 30 s.
        EXPECT_TRUE(sandbox.wait_exit(15s).has_value()) << "the unpack tool outlived the supervisor";
        sandbox.stop();
        EXPECT_FALSE(sandbox.exists("/data/tool-finished"));
        EXPECT_FALSE(sandbox.exists(kRecord));
        EXPECT_TRUE(sandbox.exists(kPackage));
        EXPECT_EQ(sandbox.terms("beta").size(), 1u) << "the programs end as before";
    }
}

// The sync that writes out the unpacked files before the record names them
// runs in the unpack's own process: an ending during a slow sync gets its
// exit line at once, and the new pass still follows only once the sync is
// done.
TEST(SlowFlash, AnEndingDuringTheSyncAfterAnUnpackIsLoggedAtOnce) {
    record_fault("the sync of /data after an unpack takes 6 s (a slow flash) and another program ends during it, "
                 "with independent_restarts",
                 "that ending is logged at once; the new pass follows only once the sync is done, with the record "
                 "switching plugin mode on");
    if (!Sandbox::shims_usable() || std::getenv("KESTAL_SUPERVISOR_UNDER_TEST")) {
        GTEST_SKIP() << "needs this machine's clock shim";
    }
    Sandbox sandbox;
    install(sandbox, {"alpha", "beta"}, kIndependent);
    install_unpack_tool(sandbox);
    sandbox.write_file(kPackage, unpackable_package(sandbox));
    sandbox.set_plan("alpha", {"sleepms 200 exit 130", "block"});
    sandbox.set_plan("beta", {"waitfor /data/unpacked.txt sleepms 300 exit 7", "block"});
    Sandbox::Command command;
    command.preload.push_back(KESTAL_E2E_CLOCK_SHIM);
    command.env.push_back("KESTAL_SLOW_SYNC_MS=6000");
    sandbox.start(command);
    ASSERT_TRUE(wait_until([&] { return sandbox.exists("/data/unpacked.txt"); }, 20s)) << sandbox.output();
    EXPECT_TRUE(wait_until([&] { return exit_lines(sandbox).size() == 2; }, 3s))
        << "beta's ending waited for the sync\n" << sandbox.output();
    EXPECT_EQ(sandbox.starts("alpha").size(), 1u) << "the new pass came before the sync was done";
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), kPluginRecord);
    EXPECT_EQ(exit_lines(sandbox), (std::vector<std::string>{"alpha exited normally with code(130)",
                                                              "beta exited normally with code(7)"}));
}

// The serial order with an unpack limit has a SIGCHLD handler, which cuts
// sleep() short: endings during a restart's delay must not shorten it.
// Two endings fall 0.3 s before a whole second of alpha's delay, where
// sleep()'s whole seconds left would lose 0.3 s each.
TEST(SerialSleep, EndingsDuringADelayDoNotShortenIt) {
    record_fault("two endings during a restart's 10 s delay in the serial order with unpack_timeout (a SIGCHLD "
                 "handler cuts sleep short)",
                 "the delay is served in full, not shortened by the lost fractions of sleep's whole seconds");
    Sandbox sandbox;
    install(sandbox, {"alpha", "beta", "gamma"}, R"(,"unpack_timeout":60)");
    sandbox.set_plan("alpha", {"sleepms 500 exit 1", "block"});
    sandbox.set_plan("beta", {"sleepms 3200 exit 2", "block"});
    sandbox.set_plan("gamma", {"sleepms 5900 exit 3", "block"});
    sandbox.start({});
    ASSERT_TRUE(wait_until([&] { return exit_lines(sandbox).size() >= 1; }, 10s)) << sandbox.output();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    // A lower bound only: the delay is served in full (the exit line is seen
    // a little after it is written, which makes the figure smaller, never larger).
    EXPECT_GE(delay.count(), 9800) << sandbox.output();
    EXPECT_EQ(exit_lines(sandbox).front(), "alpha exited normally with code(1)");
}

// The timer a restart waits on: /proc/PID/fdinfo of the supervisor's
// timerfds, as "it_value: (S, NS)" on the monotonic clock (clockid 1).
// Returns the nearest remaining time in ms, or -1.
long long armed_monotonic_timer_ms(pid_t pid) {
    long long armed = -1;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo/";
    for (const auto& [fd, target] : open_fds(pid)) {
        if (target.find("timerfd") == std::string::npos) continue;
        const std::string info = slurp(dir + std::to_string(fd));
        if (info.find("clockid: 1\n") == std::string::npos) continue;
        const std::size_t at = info.find("it_value: (");
        if (at == std::string::npos) continue;
        long long seconds = 0;
        long long nanos = 0;
        if (std::sscanf(info.c_str() + at, "it_value: (%lld, %lld)", &seconds, &nanos) != 2) continue;
        const long long ms = seconds * 1000 + nanos / 1000000;
        if (ms > 0 && (armed < 0 || ms < armed)) armed = ms;
    }
    return armed;
}

// Each timer of the polling loop is a timerfd with an absolute deadline on
// the monotonic clock, which the kernel fires on time; poll's own timeout
// would be given a slack of 0.1 % of the wait (10 ms on a 10 s restart, up
// to 100 ms on a back-off). A pending back-off is seen on the timer.
TEST(Timers, APendingRestartWaitsOnATimerfd) {
    if (Sandbox::through_binfmt() || std::getenv("KESTAL_SUPERVISOR_LAUNCHER")) {
        GTEST_SKIP() << "the emulator's own descriptors stand beside the supervisor's";
    }
    Sandbox sandbox;
    install(sandbox, {"alpha"}, kIndependent);
    sandbox.set_plan("alpha", {"signal 11", "block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_output("Will restart segv prog after 60 secs")) << sandbox.output();
    long long armed = -1;
    ASSERT_TRUE(wait_until([&] { return (armed = armed_monotonic_timer_ms(sandbox.main_host_pid())) > 0; }, 5s));
    EXPECT_GT(armed, 50 * 1000);
    EXPECT_LE(armed, 60 * 1000);
}

}  // namespace
}  // namespace kestal_e2e
