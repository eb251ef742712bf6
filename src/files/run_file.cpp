// SPDX-License-Identifier: MIT
#include "files/run_file.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "files/fd.h"
#include "files/messages.h"

namespace kestal {

namespace {

// Anything but a regular file of one name is refused before it is touched:
// a hard link would let the truncation reach a file elsewhere.
UniqueFd open_run_file(const char* path) {
    bool not_regular = false;
    UniqueFd fd = open_regular_file(path, O_RDWR | O_CREAT, &not_regular);
    struct stat st {};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || st.st_nlink != 1)) return UniqueFd();
    return fd;
}

// The offset just behind the directory line's newline, or 0 when there is none.
off_t directory_line_end(int fd) {
    char buf[kPathBufSize];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 ? static_cast<off_t>(directory_line_length(buf, static_cast<std::size_t>(n))) : 0;
}

// The start of the oldest exit line between `from` and `end` that starts at
// or after `keep_from`, or `end` when there is none. Exit lines are read from
// `from` on: one ends behind its newline, or after kExitLineMax bytes without
// one (a line cut short, which the next line continues). -1 on a read error.
off_t first_line_from(int fd, off_t from, off_t end, off_t keep_from) {
    char buf[4096];
    off_t line_start = from;
    std::size_t line_size = 0;
    for (off_t at = from; at < end && line_start < keep_from;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(sizeof buf, end - at));
        const ssize_t n = ::pread(fd, buf, want, at);
        if (n <= 0) return -1;
        for (ssize_t i = 0; i < n && line_start < keep_from; ++i) {
            if (buf[i] == '\n' || ++line_size == kExitLineMax) {
                line_start = at + i + 1;
                line_size = 0;
            }
        }
        at += n;
    }
    return line_start >= keep_from ? line_start : end;
}

// Copies the bytes from `from` to `end` down to `to` (to <= from), front to
// back in chunks, so that overlapping ranges come out right. -1 on an error.
int move_down(int fd, off_t from, off_t end, off_t to) {
    char buf[4096];
    while (from < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(sizeof buf, end - from));
        const ssize_t n = ::pread(fd, buf, want, from);
        if (n <= 0 || ::pwrite(fd, buf, static_cast<std::size_t>(n), to) != n) return -1;
        from += n;
        to += n;
    }
    return 0;
}

// Compacts the run file in place: its directory line, then the newest whole
// exit lines that fit in kRunFileKept bytes. The same file is kept, never a
// new one renamed over it: the lock lives on the open file. Should the file
// not read back, only the directory line is kept. The descriptor's position
// ends behind the kept text.
void compact_run_file(int fd, off_t end) {
    const off_t directory_end = directory_line_end(fd);
    const off_t keep_from = std::max(directory_end, end - static_cast<off_t>(kRunFileKept));
    off_t kept_from = first_line_from(fd, directory_end, end, keep_from);
    if (kept_from < 0 || move_down(fd, kept_from, end, directory_end) != 0) kept_from = end;
    const off_t size = directory_end + (end - kept_from);
    (void)!::ftruncate(fd, size);
    ::lseek(fd, size, SEEK_SET);
}

// FNV-1a over the path: the name's part that tells paths apart when the
// path itself does not fit.
std::uint64_t path_hash(const char* path) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        hash = (hash ^ *p) * 1099511628211ULL;
    }
    return hash;
}

// Copies everything `from` holds into `to`, from offset 0. 0 or an error.
int copy_file_content(int from, int to) {
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (write_all(to, buf, static_cast<std::size_t>(n)) != 0) return errno;
        at += n;
    }
}

// A new file at `temp`, made by this call alone. Whatever lies at that name
// (left by a crash, or planted) is removed first, never followed.
UniqueFd create_exclusively(const char* temp) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(temp, kFlags, 0644));
    if (!fd.valid() && errno == EEXIST && ::unlink(temp) == 0) fd.reset(::open(temp, kFlags, 0644));
    return fd;
}

}  // namespace

int bind_run_name(const char* path) {
    if (!path) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte; the rest is cut to fit.
    const std::uint64_t hash = path_hash(path);
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "kestal-run:%08x%08x:%s",
                  static_cast<unsigned>(hash >> 32), static_cast<unsigned>(hash & 0xffffffffu), path);
    const std::size_t name_len = 1 + std::strlen(addr.sun_path + 1);
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return -1;
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_len);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        return errno == EADDRINUSE ? kRunNameTaken : -1;
    }
    return sock.release();
}

int replace_run_file(const char* path, int run_fd) {
    char temp[kPathBufSize];
    const int len = std::snprintf(temp, sizeof temp, "%s.new", path);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof temp) return ENAMETOOLONG;
    UniqueFd fresh = create_exclusively(temp);
    if (!fresh.valid()) return errno;
    int error = copy_file_content(run_fd, fresh.get());
    // Locked before it takes the run file's name: no instance ever finds
    // that name unlocked.
    if (error == 0 && ::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) error = errno;
    if (error == 0 && ::rename(temp, path) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp);
        return error;
    }
    // The same descriptor number from now on; dup2 does not carry
    // close-on-exec over.
    if (::dup2(fresh.get(), run_fd) < 0) return errno;
    ::fcntl(run_fd, F_SETFD, FD_CLOEXEC);
    ::lseek(run_fd, 0, SEEK_END);
    return 0;
}

int open_locked_file(const char* path, const char* data, int len) {
    if (!path) {
        say_line("NULL file name");
        return -1;
    }
    UniqueFd fd = open_run_file(path);
    if (!fd.valid()) {
        say("failed to open %s\n", path);
        return -1;
    }
    int fd_flags = ::fcntl(fd.get(), F_GETFD);
    ::fcntl(fd.get(), F_SETFD, fd_flags | FD_CLOEXEC);

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        say("already in use for %s\n", path);
        return -1;
    }
    (void)!::ftruncate(fd.get(), 0);
    if (len > 0) (void)!::write(fd.get(), data, static_cast<std::size_t>(len));
    return fd.release();
}

bool run_dir_path(char* path, std::size_t size, const Dirs& dirs, std::string_view program_name, const char* suffix) {
    const int len = std::snprintf(path, size, "%s%.*s%s", dirs.run_dir, static_cast<int>(program_name.size()),
                                  program_name.data(), suffix);
    return len >= 0 && static_cast<std::size_t>(len) < size;
}

void bare_run_dir(const Dirs& dirs, char* path, std::size_t size) {
    std::snprintf(path, size, "%s", dirs.run_dir);
    for (std::size_t len = std::strlen(path); len > 1 && path[len - 1] == '/'; --len) path[len - 1] = '\0';
}

std::string_view program_base_name(std::string_view path) {
    // remove_prefix/remove_suffix rather than substr: substr may throw, and the
    // binary carries no C++ runtime to throw with.
    if (path.empty()) return ".";
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    path.remove_suffix(path.size() - end - 1);
    std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path;
}

int claim_run_file(const char* path, const char* program_name, int* name_lock_fd) {
    char cwd[kPathBufSize] = {};
    if (!::getcwd(cwd, sizeof cwd)) {
        say_line("failed to get current dir");
        return -1;
    }
    // Taken first: a refused instance never opens, let alone empties, the
    // running one's file.
    UniqueFd name_lock(bind_run_name(path));
    if (name_lock.get() == kRunNameTaken) {
        say("already in use for %s\n", path);
        say("process(%s) already run\n", program_name);
        return -1;
    }
    const int fd = open_locked_file(path, cwd, static_cast<int>(std::strlen(cwd)));
    if (fd < 0) {
        say("process(%s) already run\n", program_name);
        return -1;
    }
    *name_lock_fd = name_lock.release();
    (void)!::write(fd, "\n", 1);
    return fd;
}

void append_exit_log(int code, bool exited_normally, const char* name, int fd, char* written) {
    char time_text[kTimeTextBufSize];
    // The wall clock as the supervisor reads it elsewhere (no time(): one
    // import less on the device).
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    exit_time_text(now.tv_sec, time_text);

    char line[kExitLineBufSize];
    int n = std::snprintf(line, sizeof line, exited_normally ? kExitedForm : kKilledForm, time_text, name, code);
    if (n <= 0) return;
    std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
    if (written) {
        std::memcpy(written, line, len);
        written[len > 0 && line[len - 1] == '\n' ? len - 1 : len] = '\0';
    }
    if (fd <= 0) return;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= 0 && end + static_cast<off_t>(len) > static_cast<off_t>(kRunFileCap)) compact_run_file(fd, end);
    (void)!::write(fd, line, len);
}

namespace {

// asctime's layout, character by character: A a letter, 9 a digit, D a digit
// or a space (the day's padding), anything else itself.
constexpr char kTimeLayout[] = "AAA AAA D9 99:99:99 9999";
static_assert(sizeof kTimeLayout - 1 == kTimeTextLen, "asctime layout");

bool is_time_text(const char* text) {
    for (std::size_t i = 0; i < kTimeTextLen; ++i) {
        const char c = text[i];
        const char want = kTimeLayout[i];
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool ok = want == 'A' ? letter : want == '9' ? digit : want == 'D' ? (digit || c == ' ') : c == want;
        if (!ok) return false;
    }
    return true;
}

bool ends_with(const char* text, std::size_t len, const char* suffix, std::size_t suffix_len) {
    return len >= suffix_len && std::strncmp(text + len - suffix_len, suffix, suffix_len) == 0;
}

}  // namespace

int parse_exit_line(const char* line, std::size_t len, ExitLine* out) {
    static constexpr char kExited[] = " exited normally with code";
    static constexpr char kKilled[] = " killed by signal";
    if (len < kTimeTextLen + 2 || std::memchr(line, '\0', len) != nullptr || !is_time_text(line) ||
        line[kTimeTextLen] != ':' || line[kTimeTextLen + 1] != ' ' || line[len - 1] != ')') {
        return -1;
    }
    // The code: "(digits)" at the end, at most three digits (0 to 255, or a
    // signal number).
    std::size_t open = len - 1;
    while (open > 0 && line[open - 1] >= '0' && line[open - 1] <= '9') --open;
    const std::size_t digits = len - 1 - open;
    if (digits == 0 || digits > 3 || open == 0 || line[open - 1] != '(') return -1;
    int code = 0;
    for (std::size_t i = open; i < len - 1; ++i) code = code * 10 + (line[i] - '0');

    if (open - 1 < kTimeTextLen + 2) return -1;
    const char* body = line + kTimeTextLen + 2;
    std::size_t body_len = open - 1 - (kTimeTextLen + 2);
    bool exited = false;
    if (ends_with(body, body_len, kExited, sizeof kExited - 1)) {
        exited = true;
        body_len -= sizeof kExited - 1;
    } else if (ends_with(body, body_len, kKilled, sizeof kKilled - 1)) {
        body_len -= sizeof kKilled - 1;
    } else {
        return -1;
    }
    *out = ExitLine{line, body, body_len, code, exited};
    return 0;
}

std::size_t directory_line_length(const char* text, std::size_t size) {
    const std::size_t limit = size < static_cast<std::size_t>(kPathBufSize) ? size : kPathBufSize;
    const void* newline = std::memchr(text, '\n', limit);
    return newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1 : 0;
}

const char* exit_time_text(std::time_t when, char* buf) {
    const std::tm* local = std::localtime(&when);
    const char* stamp = local ? std::asctime(local) : nullptr;
    std::snprintf(buf, kTimeTextBufSize, "%s", stamp ? stamp : "?\n");
    const std::size_t len = std::strlen(buf);
    if (len > 0) buf[len - 1] = '\0';  // asctime's newline
    return buf;
}

std::size_t run_file_line_length(const char* text, std::size_t size) {
    const std::size_t limit = size < kExitLineMax ? size : kExitLineMax;
    const void* newline = std::memchr(text, '\n', limit);
    return newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1 : limit;
}

}  // namespace kestal
