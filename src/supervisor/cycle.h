#pragma once

#include <cstdint>

#include "files/dirs.h"
#include "supervisor/state.h"

namespace kestal {

inline constexpr int kRestartDelaySeconds = 10;

// Exit codes with which a supervised program speaks to the supervisor.
inline constexpr int kExitFailedBoot = 129;
inline constexpr int kExitRestartAll = 160;

// The sleep before a restart. The default sleeps for real, whole seconds,
// resuming after an interruption so that the full delay is kept; tests may
// install a recorder. Passing null restores the default.
using RestartSleep = void (*)(unsigned seconds);
void set_restart_sleep(RestartSleep sleeper);

// Runs boot passes until supervision ends: a fork failure while a pass starts
// its programs, or a failed boot with no boot-check record left to remove.
// A pass never starts less than one second after the previous one started.
void supervise(SupervisorState* state, const Dirs& dirs = kDefaultDirs);

// Reaps and handles endings until the pass ends: 0 when a new boot pass is to
// start, -1 when the boot failed. `last_code` receives every normal exit code.
int wait_children(SupervisorState* state, int& last_code, const Dirs& dirs = kDefaultDirs);

// The row of `pid`, or process_count when none has it. For a row found, `code`
// becomes the exit status or the killing signal and `exited_normally` 1 or 0.
int decode_exit_status(int pid, int status, const SupervisorState* state, int& code, int& exited_normally);

// The back-off before the nth restart after a death by SIGSEGV (n from 1):
// 60, 660, 1260, then 7200 seconds.
inline constexpr int segv_backoff_seconds(std::uint32_t n) { return n < 4 ? static_cast<int>(600 * n - 540) : 7200; }

// Back-off before restarting a program that SIGSEGV killed: 60, 660, 1260,
// then 7200 seconds. Counts the restart in segv_restart_count.
int next_segv_delay(SupervisorState* state);

}  // namespace kestal
