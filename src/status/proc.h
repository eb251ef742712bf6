// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>

// Older C library headers may lack it; the number is the kernel's.
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME 7
#endif

// What the status reader learns from /proc, read-only and one small file at a
// time. Every read may find the process gone: that is an answer, not an error.
namespace kestal::status {

// The pid that holds a whole-file flock lock on the file with this device
// and inode: 0 when the table shows none (it leaves out holders that the pid
// namespace of the mounted /proc cannot see), -1 when it cannot be read.
int find_lock_holder(unsigned dev_major, unsigned dev_minor, unsigned long long inode,
                     const char* locks_path = "/proc/locks");
// One line of that table: the holder's pid if it holds (not waits for) such
// a lock on that file, else 0.
int lock_line_holder(const char* line, unsigned dev_major, unsigned dev_minor, unsigned long long inode);

// Whether this process runs in the initial pid namespace, the only one whose
// lock table leaves no holder out.
bool in_initial_pid_namespace(const char* ns_link = "/proc/self/ns/pid");

// From /proc/PID/stat: the state letter, the parent, the start in clock ticks
// after boot and, for a zombie, what waitpid will report (-1: unknown).
struct ProcStat {
    char state;
    int ppid;
    unsigned long long start_ticks;
    int wait_status;
};
bool read_proc_stat(int pid, ProcStat* out);
bool parse_proc_stat(const char* text, ProcStat* out);

// PID's number in its own pid namespace (the last of NSpid in
// /proc/PID/status), or -1.
int innermost_pid(int pid);

// A clock's reading in seconds; -1 when the clock is missing.
double clock_seconds(clockid_t clock);

}  // namespace kestal::status
