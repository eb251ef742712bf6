// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

#include "files/config.h"
#include "files/run_file.h"

namespace kestal {

// Where a watched program stands: pinging (or yet to ping) within its
// interval, sent SIGABRT for a missed ping, or then SIGKILL too.
enum class WatchdogStage { kArmed, kAborted, kKilled };

// One supervised program.
struct ProcessEntry {
    int pid;                  // 0 before the first start, negative after a failed fork
    long long started_ms;     // monotonic clock at its latest start, in milliseconds
    long long watchdog_due_ms;  // monotonic: the next watchdog step is due (0: none)
    WatchdogStage watchdog_stage;

    // What the state file publishes about the row (besides the above).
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

inline constexpr int kWatchdogKillAfterSeconds = 10;  // from SIGABRT to SIGKILL

// The supervisor's end of the watchdog: the notify socket its watched
// programs ping, and the pipe through which a child's ending wakes the wait.
// `on` is false unless some row is watched and the socket was made.
struct WatchdogChannel {
    bool on;
    int socket_fd;
    int wake_fd;          // read end; the SIGCHLD handler writes to the other
    char socket_path[108];  // sun_path's size on Linux
};

// The file in which the supervisor publishes its state for readers such as
// kestal-status: "<run dir><program name>.state", written whole through a
// temporary file beside it and a rename.
struct StateFile {
    char path[kPathBufSize];
    char temp_path[kPathBufSize];
    bool failing;                  // the last write failed (said once)
    long long ping_published_ms;   // monotonic clock of the last write for a ping
    bool ping_pending;             // a ping waits to be published (at most one write a second)
};

// The supervisor's one state record; main owns it for the life of the process.
struct SupervisorState {
    char run_file_path[kPathBufSize];
    bool debug_flag;
    bool plugin_mode;
    int run_fd;
    Config config;  // as read at start-up: the rows' names and settings
    std::array<ProcessEntry, kMaxProcesses> process_table;  // what became of each configured row
    std::uint32_t segv_restart_count;
    int failed_plugin_runs;  // failed runs in a row in this plugin pass
    WatchdogChannel watchdog;

    // Published in the state file.
    long long started_wall;  // the supervisor's start on both clocks
    long long started_ms;
    int pass_count;          // boot passes begun
    int pass_code;           // the last code handed to the rows of this pass
    int sleeping_row;        // 1 + the row whose restart the supervisor sleeps before; 0 none
    long long restart_due_wall;  // when that sleep ends
    long long restart_due_ms;
    int restart_delay;           // its length in seconds
    int fallbacks;           // plugin fallbacks since the start
    StateFile state_file;
};

}  // namespace kestal
