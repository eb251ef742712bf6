// SPDX-License-Identifier: MIT
// The loop's decisions on one ending, with real children of this test: the
// exit line, the restart and its delay, the SIGSEGV back-off, the plugin
// pass's count and the code handed to the next pass.

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "supervisor/clock.h"
#include "supervisor/loop.h"
#include "test_support.h"

namespace {

using kestal::SupervisorState;
using kestal_test::read_file;
using kestal_test::split_lines;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::vector<unsigned> g_sleeps;
std::string g_restarted_program;
bool g_recording_sleeps = false;

}  // namespace

// The loop sleeps before a restart with the C library's sleep(); in this
// test binary this one stands in for it, as the end-to-end tests' preloaded
// shim does for the supervisor. While a case records, the delay is recorded
// instead of slept. A loop that keeps restarting is stopped by removing the
// program: its next start fails with 129.
extern "C" unsigned int sleep(unsigned int seconds) {
    if (!g_recording_sleeps) {
        timespec left{static_cast<time_t>(seconds), 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return 0;
    }
    g_sleeps.push_back(seconds);
    if (g_sleeps.size() > 3) {
        ADD_FAILURE() << "the wait loop keeps restarting";
        ::unlink(g_restarted_program.c_str());
    }
    return 0;
}

namespace {

pid_t fork_ending(bool by_signal, int value) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!by_signal) ::_exit(value);
    // No core file: a SIGSEGV here must not leave one behind.
    ::prctl(PR_SET_DUMPABLE, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(value, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, value);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(value);
    ::_exit(99);
}

// Row 0 is a child forked here that ends as the case says; its restart runs a
// script that records its arguments and exits with 160, which ends the pass.
class RunPassTest : public kestal_test::DirsTest {
protected:
    void SetUp() override {
        DirsTest::SetUp();
        kestal_test::write_script(program_, "printf '%s\\n' \"$0\" \"$@\" > '" + args_path_ + "'\nexit 160\n");
        g_sleeps.clear();
        g_restarted_program = program_;
        g_recording_sleeps = true;
    }
    void TearDown() override { g_recording_sleeps = false; }

    // Row 0 of `state` (with a fresh run file) is named `name` and its child
    // ends as given; one run of the wait loop, its output captured.
    struct Turn {
        kestal::PassEnd result;
        int last_code;
        std::string printed;
    };
    Turn wait_for_ending(SupervisorState* state, const std::string& name, bool by_signal, int value) {
        g_sleeps.clear();
        ::unlink(args_path_.c_str());
        const int log_fd = ::open(log_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(log_fd, 0);
        state->run_fd = log_fd;
        state->config.process_count = 1;
        std::snprintf(state->config.programs[0].name, sizeof state->config.programs[0].name, "%s", name.c_str());
        state->process_table[0].started_ms = kestal::monotonic_ms();
        state->process_table[0].pid = fork_ending(by_signal, value);
        state->process_table[0].state = kestal::RowState::kRunning;
        EXPECT_GT(state->process_table[0].pid, 0);
        Turn turn{kestal::PassEnd::kNewPass, 42, ""};
        state->next_pass_code = turn.last_code;
        CaptureStdout();
        state->dirs = dirs_;
        turn.result = kestal::run_pass(state);
        turn.last_code = state->next_pass_code;
        turn.printed = GetCapturedStdout();
        ::close(log_fd);
        return turn;
    }

    std::string program_ = tmp_ / "restarted.sh";
    std::string args_path_ = tmp_ / "restart.args";
    std::string log_path_ = tmp_ / "prog.run";
};


TEST_F(RunPassTest, ActsOnEachEndingOfARow) {
    struct Case {
        const char* label;
        bool by_signal;
        int value;
        kestal::PassEnd result;
        int last_code;
        std::vector<unsigned> sleeps;
        const char* printed;
        std::vector<std::string> restart_args;  // empty: no restart
        std::vector<std::string> log;           // exit lines after the time text
        unsigned segv_count;
    };
    constexpr kestal::PassEnd kFailedBoot = kestal::PassEnd::kFailedBoot;
    constexpr kestal::PassEnd kNewPass = kestal::PassEnd::kNewPass;
    const std::string p = program_;
    const Case cases[] = {
        {"exit 0", false, 0, kNewPass, 160, {10}, "Will restart normal prog after 10 secs\n", {p},
         {": " + p + " exited normally with code(0)", ": " + p + " exited normally with code(160)"}, 0},
        {"exit 7", false, 7, kNewPass, 160, {10}, "Will restart normal prog after 10 secs\n", {p, "-r", "7"},
         {": " + p + " exited normally with code(7)", ": " + p + " exited normally with code(160)"}, 0},
        {"exit 11", false, 11, kNewPass, 160, {10}, "Will restart normal prog after 10 secs\n", {p, "-r", "11"},
         {": " + p + " exited normally with code(11)", ": " + p + " exited normally with code(160)"}, 0},
        {"SIGSEGV", true, SIGSEGV, kNewPass, 160, {60}, "Will restart segv prog after 60 secs\n", {p, "-r", "11"},
         {": " + p + " killed by signal(11)", ": " + p + " exited normally with code(160)"}, 1},
        {"SIGTERM", true, SIGTERM, kNewPass, 160, {10}, "Will restart normal prog after 10 secs\n", {p, "-r", "15"},
         {": " + p + " killed by signal(15)", ": " + p + " exited normally with code(160)"}, 0},
        {"exit 129", false, 129, kFailedBoot, 129, {}, "", {}, {": " + p + " exited normally with code(129)"}, 0},
        {"exit 131, no package", false, 131, kNewPass, 131, {}, "", {}, {": " + p + " exited normally with code(131)"}, 0},
        {"exit 160", false, 160, kNewPass, 160, {}, "", {}, {": " + p + " exited normally with code(160)"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto state = std::make_unique<SupervisorState>();
        const Turn turn = wait_for_ending(state.get(), program_, c.by_signal, c.value);
        EXPECT_EQ(turn.printed, c.printed);
        EXPECT_EQ(turn.result, c.result);
        EXPECT_EQ(turn.last_code, c.last_code);
        EXPECT_EQ(g_sleeps, c.sleeps);
        EXPECT_EQ(state->segv_restart_count, c.segv_count);
        if (c.restart_args.empty()) {
            EXPECT_FALSE(kestal_test::exists(args_path_)) << "the row must not be restarted";
        } else {
            EXPECT_EQ(split_lines(read_file(args_path_).value_or("")), c.restart_args);
        }
        std::vector<std::string> log;
        for (const std::string& line : split_lines(read_file(log_path_).value_or(""))) {
            log.push_back(line.size() > 24 ? line.substr(24) : line);
        }
        EXPECT_EQ(log, c.log);
        EXPECT_TRUE(kestal_test::list_dir(data_dir_).empty());
    }
}

TEST_F(RunPassTest, PluginPassFallsBackAtTheLastAllowedFailureWithoutARestart) {
    struct Case {
        const char* label;
        kestal::PluginFallback fallback;
        bool plugin_mode;
        int failed_before;
        bool by_signal;
        int value;
        kestal::PassEnd result;
        int failed_after;
        const char* printed;
    };
    constexpr kestal::PassEnd kNewPass = kestal::PassEnd::kNewPass;
    constexpr kestal::PassEnd kFallBack = kestal::PassEnd::kPluginFallback;
    // The fallback is announced only once the record is gone (see FallBack).
    const Case cases[] = {
        {"SIGSEGV, the third failure", {3, 300}, 1, 2, true, SIGSEGV, kFallBack, 3, ""},
        {"exit 1, failures 1", {1, 300}, 1, 0, false, 1, kFallBack, 1, ""},
        {"exit 0 counts too", {2, 300}, 1, 1, false, 0, kFallBack, 2, ""},
        {"normal mode never counts", {1, 300}, 0, 0, false, 1, kNewPass, 0, "Will restart normal prog after 10 secs\n"},
        {"a run of at least 0 s is healthy", {1, 0}, 1, 0, false, 1, kNewPass, 0,
         "Will restart normal prog after 10 secs\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto state = std::make_unique<SupervisorState>();
        state->plugin_mode = c.plugin_mode;
        state->config.plugin_fallback = c.fallback;
        state->failed_plugin_runs = c.failed_before;
        // The restart, if any, runs from the data directory in plugin mode.
        if (c.plugin_mode) kestal_test::write_script(data_dir_ + "restarted.sh", "exit 160\n");
        const Turn turn = wait_for_ending(state.get(), c.plugin_mode ? "restarted.sh" : program_, c.by_signal, c.value);
        EXPECT_EQ(turn.printed, c.printed);
        EXPECT_EQ(turn.result, c.result);
        EXPECT_EQ(state->failed_plugin_runs, c.failed_after);
        if (turn.result == kFallBack) {
            EXPECT_EQ(turn.last_code, 129);  // the next pass starts as after a failed boot
            EXPECT_TRUE(g_sleeps.empty());
            EXPECT_EQ(state->segv_restart_count, 0u);  // no restart, so no back-off counted
            EXPECT_EQ(split_lines(read_file(log_path_).value_or("")).size(), 1u);  // the ending's exit line
        } else {
            EXPECT_EQ(g_sleeps, std::vector<unsigned>{10});
        }
        ::unlink((data_dir_ + "restarted.sh").c_str());
    }
}

TEST(PluginFallbackCount, CountsShortRunsOfPluginPassesAndStartsAgainAfterAHealthyOne) {
    using kestal::count_plugin_run;
    using kestal::PluginFallback;
    struct Case {
        PluginFallback fallback;
        int plugin_mode;
        int before;
        long long ran_ms;
        int after;
    };
    const Case cases[] = {
        {{3, 300}, 1, 0, 0, 1},          {{3, 300}, 1, 2, 299999, 3},  // shorter than healthy_after
        {{3, 300}, 1, 2, 300000, 0},     {{3, 300}, 1, 2, 86400000, 0},  // healthy: the count starts again
        {{3, 0}, 1, 2, 0, 0},                                            // every run is healthy
        {{0, 300}, 1, 0, 10, 0},         {{3, 300}, 0, 0, 10, 0},         // off, or a normal pass
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count_plugin_run(c.fallback, c.plugin_mode, c.before, c.ran_ms), c.after)
            << c.fallback.failures << "/" << c.fallback.healthy_after << " plugin " << c.plugin_mode << " before "
            << c.before << " ran " << c.ran_ms << " ms";
    }
    EXPECT_FALSE(kestal::plugin_fallback_due({3, 300}, 2));
    EXPECT_TRUE(kestal::plugin_fallback_due({3, 300}, 3));
    EXPECT_FALSE(kestal::plugin_fallback_due({0, 300}, 5));
}

TEST_F(RunPassTest, FallBackIsAnnouncedOnlyOnceTheRecordIsGone) {
    const std::string record = data_dir_ + ".bootchk";
    const struct {
        const char* label;
        void (*make_record)(const std::string& path);
        const char* printed;
        bool record_left;
    } cases[] = {
        {"a record that is removed",
         [](const std::string& path) { kestal_test::write_file(path, R"({"version":"4.9.08.2","plugindata":1})", 0644); },
         "plugin failed 2 times, then clean bootchk, and try again\n", false},
        {"no record left to remove", [](const std::string&) {},
         "plugin failed 2 times, then clean bootchk, and try again\n", false},
        // Even root cannot unlink a directory that holds a file.
        {"a record that cannot be removed",
         [](const std::string& path) {
             ::mkdir(path.c_str(), 0755);
             kestal_test::write_file(path + "/x", "", 0644);
         },
         "plugin failed 2 times, but bootchk could not be cleaned, and try again\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.make_record(record);
        auto state = std::make_unique<SupervisorState>();
        state->failed_plugin_runs = 2;
        CaptureStdout();
        state->dirs = dirs_;
        kestal::fall_back(state.get());
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_EQ(state->fallbacks, 1);
        EXPECT_EQ(kestal_test::exists(record), c.record_left);
        std::filesystem::remove_all(record);
    }
}

}  // namespace
