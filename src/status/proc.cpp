// SPDX-License-Identifier: MIT
#include "status/proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "files/fd.h"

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
    // The command name (field 2) stands in parentheses and may itself hold
    // ")": the fields after the last one are separated by single spaces.
    const char* close = std::strrchr(text, ')');
    if (!std::strchr(text, '(') || !close || close[1] != ' ') return false;
    const char* field[53] = {};
    const char* p = close + 2;
    for (int n = 3; n < 53 && p; ++n) {
        field[n] = p;
        p = std::strchr(p, ' ');
        if (p) ++p;
    }
    // The state, the parent, the start and a zombie's wait status (which
    // kernels before 3.5 do not give).
    if (!field[22]) return false;
    *out = ProcStat{*field[3], std::atoi(field[4]), std::strtoull(field[22], nullptr, 10),
                    field[52] ? std::atoi(field[52]) : -1};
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

double clock_seconds(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kestal::status
