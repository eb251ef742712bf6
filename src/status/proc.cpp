// SPDX-License-Identifier: MIT
#include "status/proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "files/fd.h"

// Older C library headers may lack it; the number is the kernel's.
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME 7
#endif

namespace kestal::status {

namespace {

// Reads what fits of a small /proc file with one read: the kernel makes
// these texts at once, so a single read sees one consistent state.
long read_small_file(const char* path, char* buf, std::size_t size) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    const ssize_t n = ::read(fd.get(), buf, size - 1);
    if (n < 0) return -1;
    buf[n] = '\0';
    return static_cast<long>(n);
}

}  // namespace

int lock_line_holder(const char* line, unsigned dev_major, unsigned dev_minor, unsigned long long inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2e:5678 0 EOF"; a waiter's line has
    // "->" where the kind is, and so does not match.
    int pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long file = 0;
    char after = 0;
    if (std::sscanf(line, "%*d: FLOCK %*s WRITE %d %x:%x:%llu%c", &pid, &major, &minor, &file, &after) != 5) return 0;
    return major == dev_major && minor == dev_minor && file == inode && after == ' ' ? pid : 0;
}

int find_lock_holder(unsigned dev_major, unsigned dev_minor, unsigned long long inode, const char* locks_path) {
    FilePtr locks(std::fopen(locks_path, "re"));
    if (!locks) return -1;
    char line[256];
    // Its lines are far shorter than the buffer.
    while (std::fgets(line, sizeof line, locks.get())) {
        const int pid = lock_line_holder(line, dev_major, dev_minor, inode);
        if (pid > 0) return pid;
    }
    return 0;
}

bool in_initial_pid_namespace(const char* ns_link) {
    // The kernel's fixed inode number of the initial pid namespace.
    static constexpr char kInitial[] = "pid:[4026531836]";
    char target[32];
    const ssize_t n = ::readlink(ns_link, target, sizeof target);
    return n == static_cast<ssize_t>(sizeof kInitial - 1) && std::strncmp(target, kInitial, sizeof kInitial - 1) == 0;
}

bool parse_proc_stat(const char* text, ProcStat* out) {
    // The command name stands in parentheses and may itself hold ")": what
    // follows the last one is the rest, numbers and a state letter.
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    if (!open || !close || close < open || close[1] != ' ') return false;
    ProcStat stat{};
    const std::size_t comm_len = static_cast<std::size_t>(close - open - 1);
    std::memcpy(stat.comm, open + 1, comm_len < sizeof stat.comm ? comm_len : sizeof stat.comm - 1);
    // Fields 3 (the state), 4 (the parent) and 22 (the start time), then 52
    // (a zombie's wait status; kernels before 3.5 end earlier).
    int used = 0;
    if (std::sscanf(close + 2, "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu%n",
                    &stat.state, &stat.ppid, &stat.start_ticks, &used) != 3) {
        return false;
    }
    stat.wait_status = -1;
    const char* p = close + 2 + used;
    for (int field = 23; field <= 52 && *p; ++field) {
        char* end = nullptr;
        const long long value = std::strtoll(p, &end, 10);
        if (end == p) break;
        if (field == 52) stat.wait_status = static_cast<int>(value);
        p = end;
    }
    *out = stat;
    return true;
}

bool read_proc_stat(int pid, ProcStat* out) {
    char path[48];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    return read_small_file(path, text, sizeof text) > 0 && parse_proc_stat(text, out);
}

int innermost_pid(int pid) {
    char path[48];
    char text[2048];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    if (read_small_file(path, text, sizeof text) <= 0) return -1;
    const char* line = std::strstr(text, "\nNSpid:");
    if (!line) return -1;
    // The pids from this namespace's down to the process's own: the last.
    int innermost = -1;
    for (const char* p = line + 7; *p && *p != '\n';) {
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (end == p) break;
        innermost = static_cast<int>(value);
        p = end;
    }
    return innermost;
}

double boot_seconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kestal::status
