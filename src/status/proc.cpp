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

unsigned long long read_number(const char* text, unsigned base, const char** end) {
    unsigned long long value = 0;
    for (;; ++text) {
        const char c = *text;
        const unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : base;
        if (digit >= base) break;
        value = value * base + digit;
    }
    if (end) *end = text;
    return value;
}

namespace {

// Behind the word at `at` and the spaces that follow it.
const char* next_word(const char* at) {
    while (*at && *at != ' ') ++at;
    while (*at == ' ') ++at;
    return at;
}

}  // namespace

int lock_line_holder(const char* line, unsigned dev_major, unsigned dev_minor, unsigned long long inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2e:5678 0 EOF"; a waiter's line has
    // "->" where the kind is.
    const char* at = next_word(line);
    if (std::strncmp(at, "FLOCK ", 6) != 0) return 0;
    at = next_word(next_word(at));  // past the kind and ADVISORY or MANDATORY
    if (std::strncmp(at, "WRITE ", 6) != 0) return 0;
    const unsigned long long pid = read_number(at + 6, 10, &at);
    if (*at != ' ' || read_number(at + 1, 16, &at) != dev_major) return 0;
    if (*at != ':' || read_number(at + 1, 16, &at) != dev_minor) return 0;
    if (*at != ':' || read_number(at + 1, 10, &at) != inode) return 0;
    return *at == ' ' ? static_cast<int>(pid) : 0;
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
    const char* at = close + 2;
    stat.state = *at;
    // Fields 3 (the state) to 22 (the start time), one space apart.
    for (int field = 3; field < 22 && at; ++field) {
        at = std::strchr(at, ' ');
        if (at && ++at && field == 3) stat.ppid = static_cast<int>(read_number(at, 10));
    }
    const char* end = at;
    if (at) stat.start_ticks = read_number(at, 10, &end);
    if (end == at) return false;
    *out = stat;
    return true;
}

bool read_proc_stat(int pid, ProcStat* out) {
    char path[48];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    return read_small_file(path, text, sizeof text) > 0 && parse_proc_stat(text, out);
}

std::size_t read_cmdline(int pid, char* buf, std::size_t size) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    const long n = read_small_file(path, buf, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

double boot_seconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kestal::status
