// SPDX-License-Identifier: MIT
// What a run of years on a device meets: standard descriptors closed at
// start-up, a log reader that goes away, replaced files that must keep their
// owner, a run file in RAM that must not grow without bound, and programs
// that ask for a new boot pass at every start. Each test records, for
// RELIABILITY.md, the fault it tries, what holds afterwards and the number of
// the long-life fault it shows (the power cuts of an update are in
// tests/faults).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kPackageSource[] = "/tmp/fake/package";
constexpr char kDropPackage[] = "drop /tmp/fake/package /tmp/.uci/ttupgrade.tgz ";
constexpr char kRecord[] = "/data/.bootchk";
constexpr char kInitBin[] = "/data/init.bin";
constexpr char kRecordBefore[] = R"({"version":"4.9.08.2","sigdata":1})";
constexpr char kRecordAfter[] = R"({"version":"4.9.08.2","sigdata":1,"luadata":1})";

// Whether a "SigIgn:" line, as /proc/PID/status has it, names SIGPIPE.
bool ignores_sigpipe(const std::string& sig_ign_line) {
    const std::size_t colon = sig_ign_line.find(':');
    const unsigned long long mask = std::stoull(sig_ign_line.substr(colon + 1), nullptr, 16);
    return (mask >> (SIGPIPE - 1)) & 1u;
}

std::string sig_ign_line(pid_t host_pid) {
    for (const auto& line : lines_of(slurp("/proc/" + std::to_string(host_pid) + "/status"))) {
        if (line.rfind("SigIgn:", 0) == 0) return line;
    }
    return "SigIgn: ffffffffffffffff";  // unreadable: counts as ignoring everything
}

// ---------------------------------------------------------------------------
// 1. Started with a standard descriptor closed.

struct ClosedCase {
    const char* label;
    int fd;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.label; }

class StandardDescriptorClosed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(StandardDescriptorClosed, RunFileHoldsOnlyExitLinesAndProgramsGetZeroOneAndTwo) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the sleep shim";
    const int closed = GetParam().fd;
    if (closed == 0 && Sandbox::through_binfmt()) {
        GTEST_SKIP() << "under binfmt_misc the emulator leaves the binary open on a closed descriptor 0";
    }
    record_fault("the supervisor is started with descriptor " + std::to_string(closed) + " closed",
                 "the run file gets a descriptor above 2 and holds the directory line and every exit line, "
                 "no message; every program starts with 0, 1 and 2 open");
    record_long_life(1);
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.set_plan("alpha", {"exit 3", "exit 3"});
    Sandbox::Command command;
    command.sleep_shim = true;
    command.prelude = "exec " + std::to_string(closed) + ">&-";
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 3)) << sandbox.output();
    EXPECT_EQ(lines_of(sandbox.read_file(kRunFile).value_or("")).at(0), "/opt/kestal");
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>(2, "alpha exited normally with code(3)"));
    for (const auto& start : sandbox.starts("alpha")) EXPECT_EQ(start.fds, (std::vector<int>{0, 1, 2}));

    const auto fds = open_fds(sandbox.main_host_pid());
    for (int fd = 0; fd <= 2; ++fd) {
        ASSERT_EQ(fds.count(fd), 1u) << "descriptor " << fd;
        if (fd == closed) {
            EXPECT_EQ(fds.at(fd), "/dev/null") << "descriptor " << fd;
        }
    }
    // Messages go where descriptor 1 leads: to /dev/null when it was closed.
    const std::string messages = closed == 1 ? "" : "Will restart normal prog after 10 secs\n"
                                                    "Will restart normal prog after 10 secs\n";
    EXPECT_EQ(sandbox.output(), messages);
}

INSTANTIATE_TEST_SUITE_P(LongLife, StandardDescriptorClosed,
                         ::testing::Values(ClosedCase{"Stdin", 0}, ClosedCase{"Stdout", 1}, ClosedCase{"Stderr", 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// 2. Standard output is a pipe whose reader has gone. The killall of each
// pass and the unpack tool are stand-ins that note their ignored signals.

TEST(LongLife, LogReaderGoneLosesMessagesAndNothingElse) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the sleep shim";
    record_fault("standard output is a pipe whose reader has gone: restarts, an update (130) and a failed "
                 "plugin boot print messages into it",
                 "the messages are lost and supervision goes on as without them (restarts, update, fallback, "
                 "exit lines); every program, killall and the unpack command start with SIGPIPE at its "
                 "default disposition");
    record_long_life(2);
    Sandbox::Options options;
    options.killall_stand_in = "/tmp/fake/killall";
    Sandbox sandbox(options);
    install_programs(sandbox, {"alpha"});
    const std::string note = "grep '^SigIgn:' /proc/$$/status >>/tmp/fake/";
    sandbox.write_file("/tmp/fake/killall", "#!/bin/sh\n" + note + "killall.sigign\n", 0755);
    sandbox.write_file(std::string(kProgDir) + "/m01_load", "#!/bin/sh\n" + note + "unpack.sigign\n", 0755);
    sandbox.write_file(kPackageSource, "not unpacked");
    // The unpack leaves no program under /data: the plugin pass fails, the
    // record is removed and a normal pass follows.
    sandbox.set_plan("alpha", {"exit 3", "exit 3", std::string(kDropPackage) + "exit 130"});
    Sandbox::Command command;
    command.sleep_shim = true;
    command.prelude = "mkfifo /tmp/fake/log\n"
                      "sh -c : </tmp/fake/log &\n"
                      "exec >/tmp/fake/log\n"
                      "wait";
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 4)) << sandbox.output();
    EXPECT_TRUE(sandbox.running());
    EXPECT_EQ(argvs(sandbox, "alpha"),
              (std::vector<Argv>{{"alpha"}, {"alpha", "-r", "3"}, {"alpha", "-r", "3"}, {"alpha", "-r", "129"}}));
    std::vector<std::string> expected_lines;
    for (const char* code : {"3", "3", "130", "129"}) {
        expected_lines.push_back(std::string("alpha exited normally with code(") + code + ")");
    }
    EXPECT_EQ(exit_lines(sandbox), expected_lines);
    EXPECT_FALSE(sandbox.exists(kRecord));
    EXPECT_EQ(sandbox.sleeps(), (std::vector<unsigned>{10, 10}));
    EXPECT_EQ(sandbox.output(), "");

    const auto killalls = lines_of(sandbox.read_file("/tmp/fake/killall.sigign").value_or(""));
    EXPECT_EQ(killalls.size(), 3u);  // one row, three passes
    for (const auto& line : killalls) EXPECT_FALSE(ignores_sigpipe(line)) << "killall: " << line;
    const auto unpack = lines_of(sandbox.read_file("/tmp/fake/unpack.sigign").value_or(""));
    ASSERT_EQ(unpack.size(), 1u);
    EXPECT_FALSE(ignores_sigpipe(unpack[0])) << "unpack command: " << unpack[0];
    const pid_t alpha = sandbox.host_pid(sandbox.starts("alpha").back().pid);
    ASSERT_GT(alpha, 0);
    EXPECT_FALSE(ignores_sigpipe(sig_ign_line(alpha))) << "alpha: " << sig_ign_line(alpha);
}

// ---------------------------------------------------------------------------
// 3. init.bin and the boot-check record belong to another user and group.

struct OwnerCase {
    const char* label;
    bool as_root;
    mode_t init_mode;
    mode_t record_mode;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.label; }

class ReplacedFileOwner : public ::testing::TestWithParam<OwnerCase> {};

constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 5678;
constexpr uid_t kSupervisorUser = 1000;  // when the supervisor does not run as root

void plant_owned(const Sandbox& sandbox, const std::string& path, const std::string& content, mode_t mode) {
    sandbox.write_file(path, content, mode);
    ASSERT_EQ(::chown(sandbox.host(path).c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(sandbox.host(path).c_str(), mode), 0);
}

struct stat host_stat(const Sandbox& sandbox, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(sandbox.host(path).c_str(), &st), 0) << path;
    return st;
}

TEST_P(ReplacedFileOwner, KeepsOwnerGroupAndMode) {
    const OwnerCase& c = GetParam();
    if (c.as_root) {
        record_fault("init.bin (mode 0600) and the boot-check record (0640) belong to another uid and gid; "
                     "an update (131) replaces both",
                     "both new files have the old owner, group and mode");
        record_long_life(3);
    } else {
        record_fault("the same update with the supervisor running as an ordinary user",
                     "it may not give the files away: both become its own, keep their mode, and the update "
                     "goes through as before");
        record_long_life(3);
    }
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    const std::string package = "new init.bin\n";
    sandbox.write_file(kPackageSource, package);
    plant_owned(sandbox, kInitBin, "old init.bin\n", c.init_mode);
    plant_owned(sandbox, kRecord, kRecordBefore, c.record_mode);
    sandbox.set_plan("alpha", {std::string(kDropPackage) + "exit 131"});
    Sandbox::Command command;
    if (!c.as_root) {
        for (const char* dir : {"/tmp", "/tmp/fake", "/data"}) {
            ASSERT_EQ(::chown(sandbox.host(dir).c_str(), kSupervisorUser, kSupervisorUser), 0);
        }
        const std::string id = std::to_string(kSupervisorUser);
        // The sandbox makes the directories that hold its binds for root
        // alone, on its own root and in /tmp (an emulator's sysroot may lie
        // there); the ordinary user must pass them.
        command.prelude = "find / /tmp -xdev -type d -perm 0700 -exec chmod 0755 {} + 2>/dev/null\n"
                          "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- \"$@\"";
    }
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    EXPECT_EQ(sandbox.output(), "");
    EXPECT_EQ(sandbox.read_file(kInitBin), package);
    EXPECT_EQ(sandbox.read_file(kRecord), kRecordAfter);
    const uid_t uid = c.as_root ? kOwner : kSupervisorUser;
    const gid_t gid = c.as_root ? kGroup : kSupervisorUser;
    for (const auto& [path, mode] : {std::pair<const char*, mode_t>{kInitBin, c.init_mode}, {kRecord, c.record_mode}}) {
        const struct stat st = host_stat(sandbox, path);
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(LongLife, ReplacedFileOwner,
                         ::testing::Values(OwnerCase{"AsRoot", true, 0600, 0640},
                                           OwnerCase{"AsAnOrdinaryUser", false, 0644, 0644}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// 5. A program that fails many times: the run file stays within 64 KiB.

struct GrowthCase {
    const char* label;
    std::size_t name_size;
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.label; }

class RunFileGrowth : public ::testing::TestWithParam<GrowthCase> {};

constexpr std::size_t kRunFileCap = 64 * 1024;
constexpr std::size_t kEndings = 450;  // enough for the run file to be compacted twice
constexpr std::size_t kExitLineMax = 255;

TEST_P(RunFileGrowth, StaysWithinTheCapAndKeepsTheNewestLines) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the sleep shim";
    const GrowthCase& c = GetParam();
    const std::string name = std::string(c.name_size - 1, 'n') + "x";
    const std::string line = "exited normally with code(3)";
    const std::size_t line_size = std::min(24 + 2 + name.size() + 1 + line.size() + 1, kExitLineMax);
    record_fault("a program named with " + std::to_string(c.name_size) + " characters fails " +
                 std::to_string(kEndings) + " times (exit lines of " + std::to_string(line_size) +
                 " bytes" + (line_size == kExitLineMax ? ", cut without their newline" : "") + ")",
                 "the run file never passes 64 KiB; it keeps its directory line and the newest whole exit "
                 "lines, in the same file (inode), still locked against a second instance");
    record_long_life(5);
    Sandbox sandbox;
    install_programs(sandbox, {name});
    sandbox.set_plan(name, std::vector<std::string>(kEndings, "exit 3"));
    Sandbox::Command command;
    command.sleep_shim = true;
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts(name, 1)) << sandbox.output();
    const ino_t inode = host_stat(sandbox, kRunFile).st_ino;
    std::size_t largest = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            largest = std::max(largest, static_cast<std::size_t>(host_stat(sandbox, kRunFile).st_size));
            return sandbox.starts(name).size() > kEndings;
        },
        std::chrono::seconds(200)))
        << sandbox.starts(name).size() << " starts\n" << sandbox.output().substr(0, 2000);

    const std::string run_file = sandbox.read_file(kRunFile).value_or("");
    std::printf("  run file %zu bytes after %zu endings, at most %zu seen\n", run_file.size(), kEndings, largest);
    EXPECT_LE(largest, kRunFileCap);
    EXPECT_LE(run_file.size(), kRunFileCap);
    const std::string directory = "/opt/kestal\n";
    ASSERT_EQ(run_file.compare(0, directory.size(), directory), 0) << run_file.substr(0, 100);

    // Behind the directory line, whole exit lines of this program only, the
    // newest of them: as many as the rule keeps.
    const std::string body = run_file.substr(directory.size());
    EXPECT_EQ(body.size() % line_size, 0u) << "a line was cut apart";
    const std::string full_line = ": " + name + " " + line + "\n";
    std::size_t lines = 0;
    for (std::size_t at = 0; at + line_size <= body.size(); at += line_size, ++lines) {
        EXPECT_EQ(body.substr(at + 24, line_size - 24), full_line.substr(0, line_size - 24)) << "line " << lines;
    }
    EXPECT_EQ(lines, exit_lines_kept(directory.size(), line_size, kEndings));

    EXPECT_EQ(host_stat(sandbox, kRunFile).st_ino, inode);
    bool held = false;
    for (const auto& [fd, target] : open_fds(sandbox.main_host_pid())) held = held || target == kRunFile;
    EXPECT_TRUE(held) << "the supervisor no longer holds the run file";
    const ExecResult second = sandbox.exec({});
    EXPECT_EQ(second.output, std::string("already in use for ") + kRunFile +
                                 "\nprocess(/opt/kestal/kestal-supervisor) already run\n");
}

INSTANTIATE_TEST_SUITE_P(LongLife, RunFileGrowth,
                         ::testing::Values(GrowthCase{"WholeLines", 180}, GrowthCase{"LinesCutAt255", 240}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// 6. A program that asks for a new boot pass at every start.

struct LoopCase {
    const char* label;
    int code;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.label; }

class PassLoop : public ::testing::TestWithParam<LoopCase> {};

constexpr auto kLoopRun = std::chrono::seconds(4);

// When the fake program's Nth start happened: its start marker's change time.
// The marker is made just after the start's log line, so a start already
// counted from the log may not have it yet: it is waited for.
std::optional<std::chrono::nanoseconds> start_time(const Sandbox& sandbox, const std::string& name, std::size_t n) {
    struct stat st {};
    const std::string marker = sandbox.host(std::string(kFakeDir) + "/" + name + ".start" + std::to_string(n));
    if (!wait_until([&] { return ::stat(marker.c_str(), &st) == 0; })) return std::nullopt;
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

TEST_P(PassLoop, AtMostOnePassASecond) {
    const int code = GetParam().code;
    record_fault("a program exits " + std::to_string(code) + (code == 160 ? "" : " without an update package") +
                 " at every start, for 4 real seconds",
                 "boot passes go on, at most one a second: the starts span a second per pass but for 0.3 s (0.6 s under an "
                 "emulator), no two are 0.5 s apart or less, and an exit line for every ending");
    record_long_life(6);
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.set_plan("alpha", std::vector<std::string>(1000, "exit " + std::to_string(code)));
    Sandbox::Command command;
    command.sleep_shim = Sandbox::shims_usable();  // no restart delay may stand in for the pause
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    std::this_thread::sleep_for(kLoopRun);
    // Starts before exit lines: every start but the newest has ended and
    // been logged by the time its successor started.
    const std::size_t passes = sandbox.starts("alpha").size();
    const std::vector<std::string> lines = exit_lines(sandbox);
    std::printf("  %zu passes in %lld s\n", passes, static_cast<long long>(kLoopRun.count()));

    EXPECT_TRUE(sandbox.running());
    ASSERT_GE(passes, 3u);
    ASSERT_GE(lines.size(), passes - 1);
    for (const std::string& line : lines) EXPECT_EQ(line, "alpha exited normally with code(" + std::to_string(code) + ")");
    // A pass starts a second after the one before started. What is seen is
    // each start's marker, which comes after that pass's killall and the
    // program's own start: both take longer in one pass than in another
    // (on a loaded machine, or under an emulator, by a good part of a
    // second; seen: gaps of 0.86 s). That lag enters a gap between two
    // markers twice, but the span from the first to the last only once: the
    // span must hold a second per pass but for one lag, and no single gap
    // may be as short as half a second. Under an emulator a start's lag
    // varies more (seen: 0.31 s beside seven other cases on 2 busy cores).
    const auto lag = Sandbox::through_binfmt() || std::getenv("KESTAL_SUPERVISOR_LAUNCHER")
                         ? std::chrono::milliseconds(600)
                         : std::chrono::milliseconds(300);
    const auto half = std::chrono::milliseconds(500);
    std::vector<std::chrono::nanoseconds> times;
    for (std::size_t n = 1; n <= passes; ++n) {
        const auto at = start_time(sandbox, "alpha", n);
        ASSERT_TRUE(at) << "start " << n;
        times.push_back(*at);
    }
    for (std::size_t n = 1; n < times.size(); ++n) {
        EXPECT_GT(times[n] - times[n - 1], half) << "between starts " << n << " and " << n + 1;
    }
    EXPECT_GE(times.back() - times.front(), std::chrono::seconds(static_cast<long long>(times.size() - 1)) - lag)
        << "from the first start to start " << times.size();
    if (command.sleep_shim) {
        EXPECT_TRUE(sandbox.sleeps().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(LongLife, PassLoop,
                         ::testing::Values(LoopCase{"RestartAll160", 160}, LoopCase{"UpdateWithoutPackage131", 131}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_e2e
