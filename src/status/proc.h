// SPDX-License-Identifier: MIT
#pragma once


// What the status reader learns from /proc, read-only and one small file at a
// time. Every read may find the process gone: that is an answer, not an error.
namespace kestal::status {

// The pid of the process holding a whole-file flock lock on the file with
// this device and inode: 0 when the table shows none, -1 when there is no
// /proc/locks to read. The table leaves out holders that the pid namespace
// of the mounted /proc cannot see.
int find_lock_holder(unsigned dev_major, unsigned dev_minor, unsigned long long inode,
                     const char* locks_path = "/proc/locks");

// One line of /proc/locks: the holder's pid for a flock lock held (not
// waited for) on that file, else 0.
int lock_line_holder(const char* line, unsigned dev_major, unsigned dev_minor, unsigned long long inode);

// Whether this process runs in the initial pid namespace, where /proc/locks
// leaves no holder out. Anywhere else a lock may be held by a process that
// cannot be seen from here.
bool in_initial_pid_namespace(const char* ns_link = "/proc/self/ns/pid");

// From /proc/PID/stat: the command name (the executable's base name, at most
// 15 bytes, kept by a zombie too), the state letter, the parent and the start
// time in clock ticks after boot.
struct ProcStat {
    char comm[16];
    char state;
    int ppid;
    unsigned long long start_ticks;
    int wait_status;  // what waitpid will report of a zombie; -1 unknown
};
bool read_proc_stat(int pid, ProcStat* out);
bool parse_proc_stat(const char* text, ProcStat* out);

// PID's number in its own pid namespace (the last of /proc/PID/status's
// NSpid), or -1.
int innermost_pid(int pid);

// Seconds since boot on the clock of the processes' start times, or -1.
double boot_seconds();

}  // namespace kestal::status
