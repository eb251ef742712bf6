#pragma once

#include <sys/types.h>

#include <cstddef>

// What the status reader learns from /proc, read-only and one small file at a
// time. Every read may find the process gone: that is an answer, not an error.
namespace kestal::status {

// The holder of a whole-file lock on the file with this device and inode.
struct LockHolder {
    bool known;  // false: no /proc/locks to read
    int pid;     // 0: no lock on the file; -1: a lock whose holder is not
                 // visible from this pid namespace
};
LockHolder find_lock_holder(unsigned dev_major, unsigned dev_minor, unsigned long long inode,
                            const char* locks_path = "/proc/locks");

// One line of /proc/locks, for a lock of the flock kind held (not waited
// for): the holder's pid, or 0 when the line is of another kind or another file.
int lock_line_holder(const char* line, unsigned dev_major, unsigned dev_minor, unsigned long long inode);

// From /proc/PID/stat: the parent, the state letter and the start time in
// clock ticks after boot.
struct ProcStat {
    int ppid;
    char state;
    unsigned long long start_ticks;
};
bool read_proc_stat(int pid, ProcStat* out);
// The part of a stat text behind the command name (which may hold anything).
bool parse_proc_stat(const char* text, ProcStat* out);

// The argument vector of PID as NUL-separated texts in `buf`: their number,
// or -1 when it cannot be read (gone, or a kernel thread with none).
int read_cmdline(int pid, char* buf, std::size_t size, std::size_t* len);

// Seconds since boot, or -1.
double uptime_seconds();

}  // namespace kestal::status
