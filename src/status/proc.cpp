#include "status/proc.h"

#include <cstdio>
#include <cstring>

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
    char kind[16] = {};
    char mode[16] = {};
    char access[16] = {};
    int pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long ino = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2e:5678 0 EOF"; a waiter's line has
    // "->" where the kind is, and fails the match on the kind.
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &major, &minor, &ino) != 7) {
        return 0;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0) return 0;
    if (major != dev_major || minor != dev_minor || ino != inode) return 0;
    return pid > 0 ? pid : -1;
}

LockHolder find_lock_holder(unsigned dev_major, unsigned dev_minor, unsigned long long inode, const char* locks_path) {
    FilePtr locks(std::fopen(locks_path, "re"));
    if (!locks) return LockHolder{false, 0};
    char line[256];
    while (std::fgets(line, sizeof line, locks.get())) {
        const std::size_t len = std::strlen(line);
        // The rest of an over-long line is no line of its own.
        const bool whole = len > 0 && line[len - 1] == '\n';
        const int pid = lock_line_holder(line, dev_major, dev_minor, inode);
        if (pid != 0) return LockHolder{true, pid};
        while (!whole && std::fgets(line, sizeof line, locks.get())) {
            if (line[std::strlen(line) - 1] == '\n') break;
        }
    }
    return LockHolder{true, 0};
}

bool parse_proc_stat(const char* text, ProcStat* out) {
    // The command name stands in parentheses and may itself hold ") ": what
    // follows the last ") " is the rest.
    const char* close = nullptr;
    for (const char* p = std::strstr(text, ") "); p; p = std::strstr(p + 1, ") ")) close = p;
    if (!close) return false;
    char state = 0;
    int ppid = 0;
    unsigned long long start = 0;
    // state ppid, then 17 fields up to the start time (field 22 of the line).
    if (std::sscanf(close + 2, "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                    &state, &ppid, &start) != 3) {
        return false;
    }
    *out = ProcStat{ppid, state, start};
    return true;
}

bool read_proc_stat(int pid, ProcStat* out) {
    char path[48];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    return read_small_file(path, text, sizeof text) > 0 && parse_proc_stat(text, out);
}

int read_cmdline(int pid, char* buf, std::size_t size, std::size_t* len) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    const long n = read_small_file(path, buf, size);
    if (n <= 0) return -1;
    *len = static_cast<std::size_t>(n);
    int count = 0;
    for (long i = 0; i < n; ++i) count += buf[i] == '\0';
    return buf[n - 1] != '\0' ? count + 1 : count;  // a last text cut by the buffer
}

double uptime_seconds() {
    char text[128];
    double up = -1;
    if (read_small_file("/proc/uptime", text, sizeof text) <= 0 || std::sscanf(text, "%lf", &up) != 1) return -1;
    return up;
}

}  // namespace kestal::status
