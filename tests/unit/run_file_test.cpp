// SPDX-License-Identifier: MIT
// The run file: claiming it under an exclusive lock, refusing what is not a
// plain file, and the exit lines appended to it.

#include <cerrno>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/fd.h"
#include "files/run_file.h"
#include "test_support.h"

namespace {

using kestal_test::read_file;
using kestal_test::TempDir;
using kestal_test::write_file;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Drives claim_run_file, open_locked_file and append_exit_log against real files in temporary
// directories and compares the resulting bytes, permission bits, printed messages and return
// values. The calls build on one another: a claim leaves the working directory as the file's first
// line and returns a descriptor positioned behind it, and append_exit_log then writes at that
// position. Expected first lines therefore come from getcwd in the test process itself. The later
// tests skip the claim and hand append_exit_log a descriptor they opened themselves, so line
// format, length limit and compaction are checked apart from locking.
std::string current_dir() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(ClaimRunFile, SecondInstanceIsRefusedAndTheFirstFileStaysAsItWas) {
    TempDir dir;
    const std::string path = dir / "prog.run";
    int first = -1;
    int name_lock = -1;
    {
        kestal_test::ScopedUmask no_mask(0);
        CaptureStdout();
        first = kestal::claim_run_file(path.c_str(), "prog", &name_lock);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
    ASSERT_GE(first, 0);
    EXPECT_EQ(kestal_test::file_mode(path), 0644);
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0) << "run file descriptor must be close-on-exec";
    kestal::append_exit_log(3, 1, "kestal-dpi-inner", first);
    const auto before = read_file(path);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->rfind(current_dir() + "\n", 0), 0u);

    // The second instance is another process, as on the device.
    std::fflush(stdout);
    CaptureStdout();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int second = kestal::claim_run_file(path.c_str(), "/opt/other/prog", &name_lock);
        std::fflush(stdout);
        ::_exit(second == -1 ? 0 : 1);
    }
    const int status = kestal_test::wait_status(pid);
    EXPECT_EQ(GetCapturedStdout(), "already in use for " + path + "\nprocess(/opt/other/prog) already run\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second claim was not refused";
    EXPECT_EQ(read_file(path), before);
    ::close(first);
    ::close(name_lock);
}

TEST(ClaimRunFile, StaleFileIsEmptiedToTheDirectoryLine) {
    TempDir dir;
    const std::string path = dir / "prog.run";
    std::string stale = current_dir() + "/somewhere/else\n";
    for (int i = 0; i < 40; ++i) stale += "Fri Aug 21 10:15:02 2015: kestal-dpi-inner killed by signal(11)\n";
    write_file(path, stale, 0600);

    int name_lock = -1;
    const int run_fd = kestal::claim_run_file(path.c_str(), "prog", &name_lock);
    ASSERT_GE(run_fd, 0);
    EXPECT_EQ(read_file(path), current_dir() + "\n");
    EXPECT_EQ(kestal_test::file_mode(path), 0600) << "an existing file keeps its permission bits";

    // Exit lines follow the directory line at the descriptor's position.
    kestal::append_exit_log(0, 1, "p", run_fd);
    const auto lines = kestal_test::split_lines(*read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], current_dir());
    EXPECT_EQ(lines[1].substr(24), ": p exited normally with code(0)");
    ::close(run_fd);
    ::close(name_lock);
}

TEST(ClaimRunFile, OpenFailureReportsBothMessages) {
    TempDir dir;
    const std::string path = dir / "missing/prog.run";
    int name_lock = -1;
    CaptureStdout();
    EXPECT_EQ(kestal::claim_run_file(path.c_str(), "./prog", &name_lock), -1);
    EXPECT_EQ(GetCapturedStdout(), "failed to open " + path + "\nprocess(./prog) already run\n");
}

// The name lock stays when the run file is removed (rm -rf /tmp/.uci/*):
// a second instance is refused with the messages of a held flock and
// creates nothing; once the first lets go, a claim succeeds again.
TEST(ClaimRunFile, TheNameLockRefusesASecondInstanceWhenTheRunFileIsGone) {
    TempDir dir;
    const std::string path = dir / "prog.run";
    int name_lock = -1;
    const int first = kestal::claim_run_file(path.c_str(), "prog", &name_lock);
    ASSERT_GE(first, 0);
    ASSERT_GE(name_lock, 0);
    EXPECT_NE(::fcntl(name_lock, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    const auto claim_in_child = [&] {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            int child_lock = -1;
            const int fd = kestal::claim_run_file(path.c_str(), "/opt/other/prog", &child_lock);
            std::fflush(stdout);
            ::_exit(fd >= 0 ? 1 : 0);
        }
        return kestal_test::wait_status(pid);
    };
    CaptureStdout();
    const int refused = claim_in_child();
    EXPECT_EQ(GetCapturedStdout(), "already in use for " + path + "\nprocess(/opt/other/prog) already run\n");
    EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 0) << "second claim was not refused";
    EXPECT_FALSE(kestal_test::exists(path)) << "the refused claim made a run file";

    ::close(first);
    ::close(name_lock);
    CaptureStdout();
    const int taken = claim_in_child();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(WIFEXITED(taken) && WEXITSTATUS(taken) == 1) << "the name was not let go";
}

// The run file put back in place of nothing, a planted file or a link: the
// same descriptor number, now the file at the name, locked, close-on-exec,
// with every line so far and the next one behind them. A directory at the
// name cannot be replaced: the descriptor stays as it was.
TEST(ReplaceRunFile, PutsALockedCopyAtTheNameOnTheSameDescriptor) {
    enum class Planted { kNothing, kFile, kLink, kDirectory };
    for (const Planted planted : {Planted::kNothing, Planted::kFile, Planted::kLink, Planted::kDirectory}) {
        SCOPED_TRACE(static_cast<int>(planted));
        TempDir dir;
        const std::string path = dir / "prog.run";
        const std::string victim = dir / "victim";
        write_file(victim, "keep");
        int name_lock = -1;
        const int run_fd = kestal::claim_run_file(path.c_str(), "prog", &name_lock);
        ASSERT_GE(run_fd, 0);
        kestal::append_exit_log(3, true, "p", run_fd);
        const auto before = read_file(path);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        if (planted == Planted::kFile) write_file(path, "planted\n");
        if (planted == Planted::kLink) {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        }
        if (planted == Planted::kDirectory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        }

        const int error = kestal::replace_run_file(path.c_str(), run_fd);
        EXPECT_EQ(read_file(victim), "keep");
        EXPECT_FALSE(kestal_test::exists(path + ".new"));
        struct stat at {};
        struct stat ours {};
        ASSERT_EQ(::lstat(path.c_str(), &at), 0);
        ASSERT_EQ(::fstat(run_fd, &ours), 0);
        if (planted == Planted::kDirectory) {
            EXPECT_EQ(error, EISDIR);
            EXPECT_TRUE(S_ISDIR(at.st_mode));
            EXPECT_EQ(ours.st_nlink, 0u) << "the descriptor is still the removed file";
        } else {
            EXPECT_EQ(error, 0);
            EXPECT_TRUE(S_ISREG(at.st_mode));
            EXPECT_EQ(at.st_ino, ours.st_ino);
            EXPECT_NE(::fcntl(run_fd, F_GETFD) & FD_CLOEXEC, 0);
            const kestal::UniqueFd other(::open(path.c_str(), O_RDONLY));
            EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the restored file is not locked";
            kestal::append_exit_log(4, true, "p", run_fd);
            const auto lines = kestal_test::split_lines(*read_file(path));
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", *before);
            EXPECT_EQ(lines[2].substr(24), ": p exited normally with code(4)");
        }
        ::close(run_fd);
        ::close(name_lock);
    }
}

TEST(OpenLockedFile, EmptiesTheFileAndWritesTheGivenBytes) {
    struct Case {
        const char* data;
        int len;
        const char* content;
    };
    // The length decides, not the terminator: 2 of "abcdef" gives "ab". Zero and negative lengths
    // write nothing, yet the old content still goes and a usable descriptor comes back.
    const Case cases[] = {{"abc", 3, "abc"}, {"abcdef", 2, "ab"}, {"abc", 0, ""}, {"abc", -1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.data) + "/" + std::to_string(c.len));
        TempDir dir;
        const std::string path = dir / "f.run";
        // These 24 bytes are longer than any data in the table, so leftovers would be seen.
        write_file(path, "0123456789 stale content");
        const int fd = kestal::open_locked_file(path.c_str(), c.data, c.len);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_file(path), std::string(c.content));
        ASSERT_EQ(::write(fd, "|", 1), 1);  // the position is just behind the data
        EXPECT_EQ(read_file(path), std::string(c.content) + "|");
        ::close(fd);
    }
}

TEST(OpenLockedFile, RefusesWhatIsNotAPlainFileWithoutTouchingIt) {
    struct Case {
        const char* label;
        // `dir` ends in a slash, so the callbacks append names to it directly. `plant` sets up the
        // obstacle at `path`, and `check` runs after the refusal to see that it is unchanged.
        std::function<void(const std::string& dir, const std::string& path)> plant;
        std::function<void(const std::string& dir, const std::string& path)> check;
    };
    const Case cases[] = {
        {"symlink to a file",
         [](const std::string& dir, const std::string& path) {
             write_file(dir + "target", "keep");
             ASSERT_EQ(::symlink((dir + "target").c_str(), path.c_str()), 0);
         },
         [](const std::string& dir, const std::string&) {
             EXPECT_EQ(read_file(dir + "target"), "keep");
             EXPECT_EQ(kestal_test::file_mode(dir + "target"), 0644);
         }},
        {"dangling symlink",
         [](const std::string& dir, const std::string& path) {
             // Opening a dangling link with O_CREAT would create its target, so the absence of
             // "nowhere" afterwards shows that the link was not followed.
             ASSERT_EQ(::symlink((dir + "nowhere").c_str(), path.c_str()), 0);
         },
         [](const std::string& dir, const std::string&) { EXPECT_FALSE(kestal_test::exists(dir + "nowhere")); }},
        {"FIFO",
         [](const std::string&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         [](const std::string&, const std::string& path) {
             struct stat st {};
             // lstat shows that the FIFO itself is still there and was not replaced. It has no
             // reader, so a call that waited for one would hang the test.
             ASSERT_EQ(::lstat(path.c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
         }},
        {"directory",
         [](const std::string&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         [](const std::string&, const std::string& path) { EXPECT_TRUE(kestal_test::list_dir(path).empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / "prog.run";
        c.plant(dir.path(), path);
        CaptureStdout();
        // Only the open message is expected here; the "already run" line seen in the claim tests
        // is added by claim_run_file.
        EXPECT_EQ(kestal::open_locked_file(path.c_str(), "/opt/app", 8), -1);
        EXPECT_EQ(GetCapturedStdout(), "failed to open " + path + "\n");
        c.check(dir.path(), path);
    }

    CaptureStdout();
    // A null path has its own message and the same -1 result.
    EXPECT_EQ(kestal::open_locked_file(nullptr, "x", 1), -1);
    EXPECT_EQ(GetCapturedStdout(), "NULL file name\n");
}

// Exit lines start with the 24-character time text of asctime.
const std::regex kTimeText(
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");

// Runs append_exit_log once on an empty file and returns the whole file, so extra output would
// show as well as missing output. An unreadable file comes back as an empty string, which the
// callers' size checks reject.
std::string log_one_line(int code, bool exited, const std::string& name) {
    TempDir dir;
    const std::string path = dir / "log";
    write_file(path, "");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    kestal::append_exit_log(code, exited, name.c_str(), fd);
    ::close(fd);
    return read_file(path).value_or("");
}

TEST(AppendExitLog, ExitFormForAnExitAndSignalFormForASignal) {
    struct Case {
        int code;
        bool exited;
        const char* rest;  // the line after the time text
    };
    const Case cases[] = {
        {0, true, ": kestal-dpi-inner exited normally with code(0)\n"},
        {255, true, ": kestal-dpi-inner exited normally with code(255)\n"},
        {11, false, ": kestal-dpi-inner killed by signal(11)\n"},
        {9, false, ": kestal-dpi-inner killed by signal(9)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        const std::string line = log_one_line(c.code, c.exited, "kestal-dpi-inner");
        // Stops here on a short line, because substr(24) throws when the string has fewer than 24
        // characters.
        ASSERT_GT(line.size(), 24u);
        EXPECT_TRUE(std::regex_match(line.substr(0, 24), kTimeText)) << line;
        EXPECT_EQ(line.substr(24), c.rest);
    }
}

TEST(AppendExitLog, LineIsCutAt255Bytes) {
    // Time text (24) + ": " + name + " exited normally with code(0)\n" (30).
    struct Case {
        std::size_t name_len;
        bool newline_kept;
    };
    // 24 + 2 + 199 + 30 is exactly 255, so the newline survives. One more character of name pushes
    // only the newline out, and with 300 the cut falls inside the name.
    const Case cases[] = {{199, true}, {200, false}, {300, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name_len);
        const std::string name(c.name_len, 'n');
        const std::string full = ": " + name + " exited normally with code(0)\n";
        const std::string line = log_one_line(0, 1, name);
        ASSERT_EQ(line.size(), 255u);
        EXPECT_EQ(line.substr(24), full.substr(0, 255 - 24));
        EXPECT_EQ(line.back() == '\n', c.newline_kept);
    }
}

TEST(AppendExitLog, DescriptorZeroOrNegativeWritesNothing) {
    TempDir dir;
    const std::string path = dir / "stdin-file";
    write_file(path, "");
    // Put a file on descriptor 0, so that a write to it would show.
    const int saved = ::dup(0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 0), 0);
    // Zero is a valid descriptor to the kernel, so only a check inside append_exit_log can keep
    // this line out of the file.
    kestal::append_exit_log(0, 1, "prog", 0);
    kestal::append_exit_log(11, 0, "prog", -1);
    // Later tests share this process, so descriptor 0 goes back to what it was, or is closed if
    // dup found nothing there to save.
    if (saved >= 0) {
        ::dup2(saved, 0);
        ::close(saved);
    } else {
        ::close(0);
    }
    ::close(fd);
    EXPECT_EQ(read_file(path), "");
}

TEST(AppendExitLog, LineThatWouldPassTheCapCompactsToTheNewestWholeLinesFirst) {
    // The file is filled with lines of one length until the next exit line
    // would take it past 64 KiB. Whatever the length, what stays is the
    // directory line, then every old line that starts within the newest
    // 32 KiB, in order, then the new line; the descriptor goes on behind it.
    struct Case {
        const char* label;
        std::size_t line_len;  // newline included when `newline` is true
        bool newline;          // false: lines the writer cut at 255 bytes
    };
    const Case cases[] = {
        {"64-byte lines", 64, true},
        {"100-byte lines, the boundary inside a line", 100, true},
        {"255-byte lines cut without newline", 255, false},
    };
    const std::string tail = ": alpha exited normally with code(7)\n";
    // 24 + 37 gives 61 bytes for each new line.
    const std::size_t new_line = 24 + tail.size();
    const auto cap = static_cast<std::size_t>(kestal::kRunFileCap);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // As many lines as fit, and a directory line just long enough that
        // the first new line no longer does.
        std::string directory = "/opt/kestal\n";
        while ((cap - directory.size()) % c.line_len >= new_line) directory.insert(0, "/");
        // With a cap of 65536 and 64-byte lines, the 12-byte directory line leaves room for 1023
        // lines with 52 bytes over, fewer than the 61 needed. For 255-byte lines the remainder is
        // 244, so 184 slashes bring it down to 60 and the new line passes the cap by one byte.
        std::vector<std::string> lines((cap - directory.size()) / c.line_len);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            lines[i] = std::to_string(i);
            // The index in front makes the lines distinct, so a dropped, repeated or reordered
            // line changes the comparison.
            lines[i].resize(c.line_len - (c.newline ? 1 : 0), 'x');
            if (c.newline) lines[i] += '\n';
        }
        std::string text = directory;
        for (const auto& line : lines) text += line;
        TempDir dir;
        const std::string path = dir / "prog.run";
        write_file(path, text);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The file is opened without O_APPEND, so the position must be moved to the end by hand,
        // where a run file's descriptor would stand after earlier appends.
        ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(text.size()));

        kestal::append_exit_log(7, 1, "alpha", fd);
        kestal::append_exit_log(7, 1, "alpha", fd);  // appended behind, no second compaction
        ::close(fd);

        const std::size_t keep_from = text.size() - static_cast<std::size_t>(kestal::kRunFileKept);
        std::string expected = directory;
        std::size_t at = directory.size();
        for (const auto& line : lines) {
            if (at >= keep_from) expected += line;
            at += line.size();
        }
        const std::string after = read_file(path).value_or("");
        // Both new lines are counted. A second compaction would have removed more old lines and
        // made the file shorter.
        ASSERT_EQ(after.size(), expected.size() + 2 * new_line);
        EXPECT_EQ(after.substr(0, expected.size()), expected);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string line = after.substr(expected.size() + i * new_line, new_line);
            EXPECT_TRUE(std::regex_match(line.substr(0, 24), kTimeText)) << line;
            EXPECT_EQ(line.substr(24), tail);
        }
        EXPECT_LE(after.size(), cap);
    }
}

}  // namespace
