// SPDX-License-Identifier: MIT
// The child launcher: the argument vector every supervised program receives,
// the path it is started from, and what a child inherits.

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "supervisor/launcher.h"
#include "supervisor/loop.h"
#include "test_support.h"

namespace {

using kestal::ArgVector;
using kestal_test::DirsTest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Vector = std::vector<std::string>;

constexpr unsigned char kUnused = 0xAA;

bool untouched(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(bytes[i]) != kUnused) return false;
    }
    return true;
}

// Builds the vector into storage filled with a marker, checks that it is
// null-terminated and that nothing was written outside the elements' texts.
Vector build(const std::string& path, int last_code, int debug_flag, int plugin_flag) {
    auto args = std::make_unique<ArgVector>();
    std::memset(static_cast<void*>(args.get()), kUnused, sizeof *args);
    kestal::build_arg_vector(args.get(), path.c_str(), last_code, debug_flag, plugin_flag, kestal::kDefaultDirs);

    Vector elements;
    std::size_t k = 0;
    for (; k < args->entries.size() && args->entries[k] != nullptr; ++k) elements.emplace_back(args->entries[k]);
    EXPECT_LT(k, args->entries.size()) << "the vector must end with a null entry";
    EXPECT_EQ(args->count, static_cast<int>(k));
    for (std::size_t j = k; j < args->entries.size(); ++j) EXPECT_EQ(args->entries[j], nullptr) << "entry " << j;

    // A path too long for a slot is used in place, and slot 0 stays untouched.
    const bool long_path = path.size() >= kestal::kArgSlotSize;
    EXPECT_EQ(args->entries[0], long_path ? path.c_str() : args->slots[0]);
    if (long_path) {
        EXPECT_TRUE(untouched(args->slots[0], sizeof args->slots[0]));
    }
    for (std::size_t j = 1; j < k; ++j) {
        EXPECT_EQ(args->entries[j], args->slots[j]) << "element " << j << " belongs in slot " << j;
        const std::size_t used = std::strlen(args->slots[j]) + 1;
        EXPECT_TRUE(untouched(args->slots[j] + used, sizeof args->slots[j] - used)) << "slot " << j;
    }
    for (std::size_t j = k; j < kestal::kArgSlots; ++j) {
        EXPECT_TRUE(untouched(args->slots[j], sizeof args->slots[j])) << "slot " << j;
    }
    return elements;
}

TEST(BuildArgVector, AllCombinationsOfLastCodeDebugAndPlugin) {
    const Vector plugin = {"-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"};
    const std::string p = "kestal-dpi-inner";
    const std::string pp = "/data//kestal-dpi-inner";
    auto with = [](Vector v, const Vector& tail) {
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    struct Case {
        std::string path;
        int last_code;
        int debug_flag;
        int plugin_flag;
        Vector expected;
    };
    const Case cases[] = {
        {p, 0, 0, 0, {p}},
        {p, 5, 0, 0, {p, "-r", "5"}},
        {p, 0, 1, 0, {p, "-d"}},
        {p, 5, 1, 0, {p, "-r", "5", "-d"}},
        {pp, 0, 0, 1, with({pp}, plugin)},
        {pp, 130, 0, 1, with({pp, "-r", "130"}, plugin)},
        {pp, 0, 1, 1, with({pp, "-d"}, plugin)},
        {pp, 160, 1, 1, with({pp, "-r", "160", "-d"}, plugin)},
        {p, 11, 0, 0, {p, "-r", "11"}},
        {p, -1, 0, 0, {p, "-r", "-1"}},
        {p, INT_MIN, 1, 0, {p, "-r", "-2147483648", "-d"}},
        {p, INT_MAX, 0, 0, {p, "-r", "2147483647"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " code " + std::to_string(c.last_code) + " debug " + std::to_string(c.debug_flag) +
                     " plugin " + std::to_string(c.plugin_flag));
        EXPECT_EQ(build(c.path, c.last_code, c.debug_flag, c.plugin_flag), c.expected);
    }
}

TEST(BuildArgVector, PathsTooLongForASlotAreKeptWhole) {
    const Vector plugin = {"-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"};
    struct Case {
        std::string path;
        int last_code;
        int debug_flag;
        int plugin_flag;
    };
    const Case cases[] = {
        {std::string(255, 'a'), 0, 0, 0},  // the longest that fits a slot
        {std::string(256, 'b'), 0, 0, 0},
        {"/opt/" + std::string(295, 'c'), 5, 1, 0},
        {"/data//" + std::string(4095, 'd'), 160, 1, 1},  // the longest name in plugin mode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        Vector expected = {c.path};
        if (c.last_code != 0) expected.insert(expected.end(), {"-r", std::to_string(c.last_code)});
        if (c.debug_flag == 1) expected.push_back("-d");
        if (c.plugin_flag == 1) expected.insert(expected.end(), plugin.begin(), plugin.end());
        EXPECT_EQ(build(c.path, c.last_code, c.debug_flag, c.plugin_flag), expected);
    }
}

class LauncherTest : public DirsTest {
protected:
    // Starts row 0 with start_row and waits for the child; returns what it
    // printed and stores its wait status.
    std::string start_row(const std::string& name, int plugin_mode, int debug_flag, int last_code, int& status) {
        auto state = std::make_unique<kestal::SupervisorState>();
        state->config.process_count = 1;
        state->plugin_mode = plugin_mode;
        state->debug_flag = debug_flag;
        std::snprintf(state->config.programs[0].name, sizeof state->config.programs[0].name, "%s", name.c_str());
        CaptureStdout();
        state->dirs = dirs_;
        kestal::start_row(state.get(), 0, last_code);
        const int pid = state->process_table[0].pid;
        status = pid > 0 ? kestal_test::wait_status(pid) : -1;
        const std::string out = GetCapturedStdout();
        EXPECT_GT(pid, 0) << "the row must hold the child's pid";
        return out;
    }
};

TEST_F(LauncherTest, ChildThatCannotExecuteReportsAndExitsWith129) {
    kestal_test::write_file(tmp_ / "plain", "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        std::string name;
        int plugin_mode;
        std::string path;  // what the child tried to execute
        const char* error;
    };
    const Case cases[] = {
        {tmp_ / "absent", 0, tmp_ / "absent", "No such file or directory"},
        {"absent", 1, data_dir_ + "/absent", "No such file or directory"},
        {tmp_ / "plain", 0, tmp_ / "plain", "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int status = 0;
        EXPECT_EQ(start_row(c.name, c.plugin_mode, 0, 0, status),
                  "failed to exec " + c.path + ", error is " + c.error + "\n");
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 129);
    }
}

TEST_F(LauncherTest, ProgramReceivesItsPathAndVector) {
    const std::string body = "printf '%s\\n' \"$0\" \"$@\"\n";
    kestal_test::write_script(tmp_ / "prog", body);
    kestal_test::write_script(data_dir_ + "prog", body);
    struct Case {
        std::string name;
        int plugin_mode;
        int debug_flag;
        int last_code;
        Vector expected;
    };
    const Case cases[] = {
        {tmp_ / "prog", 0, 0, 0, {tmp_ / "prog"}},
        {tmp_ / "prog", 0, 1, 11, {tmp_ / "prog", "-r", "11", "-d"}},
        {"prog",
         1,
         1,
         160,
         {data_dir_ + "/prog", "-r", "160", "-d", "-T", run_dir_, "-D", data_dir_, "-O", "lumaris_odm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " plugin " + std::to_string(c.plugin_mode));
        int status = 0;
        const std::string out = start_row(c.name, c.plugin_mode, c.debug_flag, c.last_code, status);
        EXPECT_EQ(kestal_test::split_lines(out), c.expected);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// The supervisor goes on only once the child runs its program: a child that
// still bore the supervisor's name could escape the next pass's killall. From
// the moment an exec has replaced the child's memory, /proc shows the new
// executable (here the script's interpreter).
TEST_F(LauncherTest, SpawnReturnsOnceTheChildHasExecutedItsProgram) {
    if (std::getenv("KESTAL_TEST_EMULATED")) GTEST_SKIP() << "the emulator starts children as plain forks";
    char shell[PATH_MAX];
    ASSERT_NE(::realpath("/bin/sh", shell), nullptr);
    const std::string program = tmp_ / "waits";
    kestal_test::write_file(program, "#!/bin/sh\nsleep 5\nexit 0\n", 0755);
    for (int round = 0; round < 20; ++round) {
        const int pid = kestal::spawn_child(program.c_str(), 0, 0, 0, dirs_);
        ASSERT_GT(pid, 0);
        char exe[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        (void)!::readlink(link.c_str(), exe, sizeof exe - 1);
        ::kill(pid, SIGKILL);
        kestal_test::wait_status(pid);
        ASSERT_STREQ(exe, shell) << "round " << round;
    }
}

TEST_F(LauncherTest, ProgramFindsOnlyTheStandardDescriptorsOpen) {
    const char* cat = "/bin/cat";
    if (::access(cat, X_OK) != 0) GTEST_SKIP() << "no " << cat;

    // Descriptors the child could inherit: none of them is close-on-exec,
    // except the pipe ends that must close for cat to see the end of its input.
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe(out), 0);
    const int extra = ::open("/dev/null", O_RDONLY);
    const int high = ::fcntl(extra, F_DUPFD, 200);
    ASSERT_GE(extra, 0);
    ASSERT_GE(high, 0);

    // cat copies its stdin to its stdout: both become pipes of this test.
    std::fflush(stdout);
    const int saved_in = ::dup(0);
    const int saved_out = ::dup(1);
    ASSERT_EQ(::dup2(in[0], 0), 0);
    ASSERT_EQ(::dup2(out[1], 1), 1);
    const int pid = kestal::spawn_child(cat, 0, 0, 0, dirs_);
    if (saved_in >= 0) {
        ::dup2(saved_in, 0);
        ::close(saved_in);
    } else {
        ::close(0);
    }
    ::dup2(saved_out, 1);
    ::close(saved_out);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_GT(pid, 0);

    // Once a byte has gone through, cat has been executed and is running.
    char byte = 'x';
    ASSERT_EQ(::write(in[1], &byte, 1), 1);
    byte = 0;
    ASSERT_EQ(::read(out[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    const Vector open_fds = kestal_test::list_dir("/proc/" + std::to_string(pid) + "/fd");
    EXPECT_EQ(open_fds, (Vector{"0", "1", "2"}));
    if (open_fds != Vector{"0", "1", "2"}) ::kill(pid, SIGKILL);  // a leaked end could keep cat waiting

    ::close(in[1]);  // end of input: cat ends
    const int status = kestal_test::wait_status(pid);
    if (open_fds == Vector{"0", "1", "2"}) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::close(out[0]);
    ::close(extra);
    ::close(high);
}

// A watched program's environment: the supervisor's, with the watchdog's
// three variables in place of any it inherited (a supervisor started by
// systemd carries systemd's own NOTIFY_SOCKET), and its own pid.
TEST_F(LauncherTest, WatchedProgramGetsTheWatchdogVariablesInPlaceOfInheritedOnes) {
    const std::string program = tmp_ / "dump-env";
    kestal_test::write_file(program, "#!/bin/sh\necho \"$$\" > \"$0.pid\"\nenv > \"$0.env\"\n", 0755);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    ::setenv("WATCHDOG_PID", "1", 1);
    ::setenv("KESTAL_KEPT", "yes", 1);
    kestal::WatchdogEnv env;
    kestal::make_watchdog_env(&env, "/tmp/.uci/sup.notify", 60);
    const int pid = kestal::spawn_child(program.c_str(), 0, 0, 0, dirs_, &env);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_PID");
    ::unsetenv("KESTAL_KEPT");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kestal_test::wait_status(pid), 0);

    std::vector<std::string> watchdog_lines;
    bool kept = false;
    for (const std::string& line : kestal_test::split_lines(kestal_test::read_file(program + ".env").value_or(""))) {
        if (line.rfind("NOTIFY_SOCKET=", 0) == 0 || line.rfind("WATCHDOG_", 0) == 0) watchdog_lines.push_back(line);
        kept = kept || line == "KESTAL_KEPT=yes";
    }
    std::sort(watchdog_lines.begin(), watchdog_lines.end());
    EXPECT_EQ(watchdog_lines, (Vector{"NOTIFY_SOCKET=/tmp/.uci/sup.notify", "WATCHDOG_PID=" + std::to_string(pid),
                                      "WATCHDOG_USEC=60000000"}));
    EXPECT_TRUE(kept);
    EXPECT_EQ(kestal_test::read_file(program + ".pid").value_or(""), std::to_string(pid) + "\n");
}

}  // namespace
