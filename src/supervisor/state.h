// SPDX-License-Identifier: MIT
// The supervisor's state as plain records (the floor above the clock): what
// every other file of the supervisor reads and writes. Includes only
// src/files/.
#pragma once

#include <array>
#include <cstdint>

#include "files/config.h"
#include "files/dirs.h"
#include "files/installer.h"
#include "files/protocol.h"
#include "files/run_file.h"

namespace kestal {

// Where a watched program stands: pinging (or yet to ping) within its
// interval, sent SIGABRT for a missed ping, or then SIGKILL too.
enum class WatchdogStage { kArmed, kAborted, kKilled };

// A row's restart, waiting on its own timer.
struct RestartTimer {
    long long due_ms;    // monotonic clock at which it is due; 0: none pending
    int delay;           // its length in seconds
    int code;            // the "-r" code the program is started with
};

// What the state file publishes about a row's past; the loop never decides
// anything from it.
struct RowHistory {
    int start_code;             // the "-r" code of its latest start, 0 without
    bool start_plugin;          // that start was from the data directory
    long long started_wall;     // the wall clock at that start, in seconds
    int endings;                // since the supervisor started
    int last_code;              // of the latest ending: exit status or signal
    bool last_exited_normally;  // true: last_code is an exit status; false: a signal
    char last_line[kExitLineBufSize];  // that ending's exit line, without its newline; "" before one
    long long ended_wall;       // when the supervisor reaped it, on both clocks
    long long ended_ms;
    long long last_ping_ms;     // monotonic clock of the latest ping that counted, 0 before one
    int watchdog_misses;        // SIGABRTs for missed pings, since the supervisor started
};

// Where a row stands in its pass. The loop moves a row from one to another;
// the other fields follow: `pid` is a process of the row only while running
// (and, under the serial policy, once stopped for a new pass until the row
// starts again), `restart` is armed only while pending or refused.
enum class RowState {
    kIdle,            // not started yet, or ended with nothing to follow
    kRunning,         // `pid` runs, or has ended and is not reaped yet
    kRestartPending,  // ended: started again when `restart` is due
    kStartRefused,    // its process could not be created: tried again when `restart` is due
    kStopped,         // killed for a new pass, which starts it again
};

// One supervised program: its live process, its pending restart and its
// watchdog deadline.
struct ProcessEntry {
    RowState state;
    int pid;                  // 0 before the first start and once reaped, negative after a failed fork
    long long started_ms;     // monotonic clock at its latest start, in milliseconds
    RestartTimer restart;
    std::uint32_t segv_count;  // this program's own SIGSEGV deaths (independent restarts)
    long long watchdog_due_ms;  // monotonic: the next watchdog step is due (0: none)
    WatchdogStage watchdog_stage;
    RowHistory history;
};

inline constexpr int kWatchdogKillAfterSeconds = 10;  // from SIGABRT to SIGKILL

// The loop's wake-up channel: a child's ending writes a byte to a pipe from
// the SIGCHLD handler, so that one poll waits for endings, pings and timers
// together. Only made when the loop polls (a watchdog, independent
// restarts, or a limit for the unpack command).
//
// The earliest timer is a timerfd on the monotonic clock with an absolute
// deadline: poll's own timeout is given a slack of 0.1 % of the wait by the
// kernel (10 ms late on a 10 s restart), a timerfd none. A second timerfd,
// on the wall clock and never due, tells when the clock is set, so that the
// wall-clock moments in the state file are written again. Either may be -1
// (a kernel without timerfd): poll's timeout then carries the deadline.
struct WakeChannel {
    bool on;  // made: the loop waits in poll
    int read_fd;
    int timer_fd;
    int clock_fd;
    long long timer_armed_ms;  // the deadline the timer holds; -1: disarmed
};

// The supervisor's end of the watchdog: the notify socket its watched
// programs ping. `on` is false unless some row is watched and the socket
// was made.
struct WatchdogChannel {
    bool on;
    int socket_fd;
    char socket_path[108];  // sun_path's size on Linux
    // The socket's name was taken away and it could not be bound again: no
    // ping can arrive, so no row is charged for a missed one meanwhile.
    bool socket_lost;
};

// Which file is at a name, to tell the supervisor's own from a stranger's.
struct FileId {
    unsigned long long dev;
    unsigned long long ino;
};

// The watch on the run directory (run_dir_guard.h): its own files are put
// back when they are removed or replaced.
struct RunDirGuard {
    bool on;          // the inotify descriptor is open (the loop polls)
    int inotify_fd;
    int watch;        // the watch on the directory, -1 once it is gone
    FileId dir;       // the directory that is watched
    FileId socket;    // the notify socket as it was last bound
    bool run_file_failing;  // a restore failed; said once until one succeeds
    bool socket_failing;
    bool dir_failing;
};

// A child of a row killed by a new pass but not reaped yet: its ending
// still gets its exit line (independent restarts). A killed child is reaped
// within the pause that follows its kill, unless it is stuck in the kernel:
// twice the rows' number of slots leaves room for every row to be killed
// in two passes in a row before its child is reaped. When all are taken, the
// first slot is reused: that child's ending is then "No such pid".
struct RetiredChild {
    int pid;  // 0: free
    int row;
};
inline constexpr int kRetiredMax = 2 * kMaxProcesses;

// The unpack command of an update, running beside the loop, and the
// request that ended the pass while it ran.
struct UnpackRun {
    int pid;  // the shell, leader of its own process group; 0: none running
    long long started_ms;
    long long started_wall;
    long long deadline_ms;  // 0: no limit
    Installation installation;
    EndingAction kept_action;  // kRestartProgram: none kept
    int kept_code;
    uid_t kept_owner;  // the user of the program that asked for it (0: root)
};

// The file in which the supervisor publishes its state for readers such as
// kestal-status: "<run dir><program name>.state", written whole through a
// temporary file beside it and a rename.
struct StateFile {
    char path[kPathBufSize];
    char temp_path[kPathBufSize];
    bool failing;                  // the last write failed (said once)
    bool changed;                  // the state changed since it was last written
    long long ping_published_ms;   // monotonic clock of the last write for a ping
    bool ping_pending;             // a ping waits to be published (at most one write a second)
    FileId written;                // the file the last successful write put at `path`
};

// How the loop runs, decided once at start-up from the configuration and
// from what could be made there; the configuration itself is never
// rewritten.
struct LoopSettings {
    bool independent_restarts;  // each row on its own timer (the loop polls)
    int unpack_timeout;         // seconds the unpack command may take; 0: no limit (the loop polls)
};

// The supervisor's one state record; main owns it for the life of the process.
struct SupervisorState {
    char run_file_path[kPathBufSize];
    bool debug_flag;
    bool plugin_mode;
    int run_fd;
    int run_name_fd;  // the abstract socket named after the run file, held for life (-1: none)
    Config config;  // as read at start-up: the rows' names and settings
    LoopSettings loop;
    Dirs dirs;      // the run and data directories, set once at start-up
    std::array<ProcessEntry, kMaxProcesses> process_table;  // what became of each configured row
    std::uint32_t segv_restart_count;  // SIGSEGV restarts of all rows together
    int failed_plugin_runs;  // failed runs in a row in this plugin pass
    // The "-r" code that the next pass starts its programs with (see
    // carry_code in loop.cpp).
    int next_pass_code;
    WakeChannel wake;
    WatchdogChannel watchdog;
    std::array<RetiredChild, kRetiredMax> retired;
    UnpackRun unpack;

    // Published in the state file.
    long long started_wall;  // the supervisor's start on both clocks
    long long started_ms;
    int pass_count;          // boot passes begun
    int pass_code;           // the last code handed to the rows of this pass
    int fallbacks;           // plugin fallbacks since the start
    StateFile state_file;
    RunDirGuard run_dir_guard;
    // Some row runs under a user or group of its own: the run directory is
    // shared with that group (see share_run_dir in run_dir_guard.h).
    bool run_dir_shared;
    gid_t run_dir_group;
};

inline ProcessEntry& entry_of(SupervisorState* state, int row) {
    return state->process_table[static_cast<std::size_t>(row)];
}
inline const ProcessEntry& entry_of(const SupervisorState* state, int row) {
    return state->process_table[static_cast<std::size_t>(row)];
}
inline const ProgramConfig& program_of(const SupervisorState* state, int row) {
    return state->config.programs[static_cast<std::size_t>(row)];
}

// The row whose running program has `pid`, or -1.
inline int row_of_pid(const SupervisorState* state, int pid) {
    if (pid <= 0) return -1;
    for (int row = 0; row < state->config.process_count; ++row) {
        const ProcessEntry& entry = entry_of(state, row);
        if (entry.state == RowState::kRunning && entry.pid == pid) return row;
    }
    return -1;
}

// A row whose start waits on its restart timer.
constexpr bool restart_armed(RowState state) {
    return state == RowState::kRestartPending || state == RowState::kStartRefused;
}

// The first row whose restart is pending, or -1. Without independent
// restarts there is at most one: the row the supervisor sleeps before.
inline int pending_restart_row(const SupervisorState* state) {
    for (int row = 0; row < state->config.process_count; ++row) {
        if (restart_armed(entry_of(state, row).state)) return row;
    }
    return -1;
}

}  // namespace kestal
