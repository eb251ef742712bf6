// SPDX-License-Identifier: MIT
// The launcher (a leaf): starts processes and nothing more. It creates a
// program's process, the unpack command's runner and killall, and decides
// nothing about them: the loop records what became of a start.
#pragma once

#include <array>

#include "files/dirs.h"
#include "supervisor/state.h"

namespace kestal {

inline constexpr int kArgSlots = 16;
inline constexpr int kArgSlotSize = 256;
inline constexpr char kPluginOdm[] = "lumaris_odm";

// The argument vector of a supervised program, in fixed storage so that the
// child can build it between its start and its exec without allocating.
// Element k is held in slot k; a path too long for a slot is used where it
// is: the caller's buffer lives until the exec.
struct ArgVector {
    std::array<char*, kArgSlots> entries;
    int count;
    char slots[kArgSlots][kArgSlotSize];
};

// Fills `args`: the path, then "-r" and the last code when it is not 0, "-d"
// with debug_flag, and the six plugin elements with plugin_flag.
void build_arg_vector(ArgVector* args, const char* path, int last_code, bool debug_flag, bool plugin_flag,
                      const Dirs& dirs);

inline constexpr char kNotifySocketPrefix[] = "NOTIFY_SOCKET=";
inline constexpr char kWatchdogUsecPrefix[] = "WATCHDOG_USEC=";
inline constexpr char kWatchdogPidPrefix[] = "WATCHDOG_PID=";

// The three variables that a watched program finds in its environment, as
// systemd's notify protocol names them; `pid` is completed in the child.
struct WatchdogEnv {
    char notify_socket[sizeof kNotifySocketPrefix + 108];
    char usec[sizeof kWatchdogUsecPrefix + 24];
    char pid[sizeof kWatchdogPidPrefix + 12];
};

void make_watchdog_env(WatchdogEnv* env, const char* socket_path, int seconds);

inline constexpr int kPrivilegesRefused = -2;

// Starts a child that executes `path` with the argument vector above, and
// returns once the child has executed its program or ended. Returns the
// child's pid, or -1 with "failed to fork". A child whose program cannot be
// executed prints why and ends with status 129. Every child receives SIGTERM
// when the supervisor ends. With `watchdog_env`, the program's environment
// is the supervisor's with those three variables in place. With
// `privileges`, the child takes them on before its exec; when the system
// refuses one of those calls, the child never executes the program, it is
// reaped here, "failed to start PATH: CALL failed, error is ERROR" is said,
// and kPrivilegesRefused returned.
int spawn_child(const char* path, int last_code, bool debug_flag, bool plugin_flag, const Dirs& dirs,
                WatchdogEnv* watchdog_env = nullptr, const ProgramPrivileges* privileges = nullptr);

// Starts the runner of an update's unpack command: the leader of a new
// process group, which runs /bin/sh -c `command` with no descriptor beyond
// the standard ones (and `package_fd`, when it is not -1, as descriptor
// kUnpackPackageFd, the one the command then names), then, once the command
// has ended by itself, writes out the file system of `sync_dir`, and ends
// with the command's exit status. The group is killed when the supervisor
// ends. Returns its pid, or -1.
int spawn_unpack(const char* command, const char* sync_dir, int package_fd = -1);

// Waits for the child `pid` to end, through interruptions: its wait status,
// or `lost` when waitpid has none to give (no such child).
int reap_child(pid_t pid, int lost = 0);

// Sends SIGKILL to every running process named like a row, one row at a time.
void kill_stale_processes(const SupervisorState* state);

}  // namespace kestal
