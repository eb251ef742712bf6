// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "files/dirs.h"
#include "files/installer.h"
#include "supervisor/state.h"

namespace kestal {

inline constexpr int kRestartDelaySeconds = 10;

// Exit codes with which a supervised program speaks to the supervisor.
inline constexpr int kExitFailedBoot = 129;
inline constexpr int kExitRestartAll = 160;

// What one ending of a program of the table leads to.
enum class EndingAction {
    kRestartProgram,  // that program alone, after a delay
    kNewPass,         // exit 160
    kInstallUpdate,   // exit 130 to 132, then a new pass
    kFailedBoot,      // exit 129
    kPluginFallback,  // the plugin pass failed too often: as a failed boot, in normal mode
};

// The exit-code protocol's answer, before the plugin-fallback count.
constexpr EndingAction protocol_action(int code, int exited_normally) {
    if (exited_normally != 1) return EndingAction::kRestartProgram;
    if (code == kExitFailedBoot) return EndingAction::kFailedBoot;
    if (code >= kUpdateUnpack && code <= kUpdateSignature) return EndingAction::kInstallUpdate;
    if (code == kExitRestartAll) return EndingAction::kNewPass;
    return EndingAction::kRestartProgram;
}

constexpr bool is_segv_ending(int code, int exited_normally) { return exited_normally != 1 && code == 11; }

// The back-off before the nth restart after a death by SIGSEGV (n from 1):
// 60, 660, 1260, then 7200 seconds.
inline constexpr int segv_backoff_seconds(std::uint32_t n) { return n < 4 ? static_cast<int>(600 * n - 540) : 7200; }

// The delay before a program is restarted after this ending. For a SIGSEGV,
// `segv_restarts` is the restart counter with this restart counted.
constexpr int restart_delay_seconds(int code, int exited_normally, std::uint32_t segv_restarts) {
    return is_segv_ending(code, exited_normally) ? segv_backoff_seconds(segv_restarts) : kRestartDelaySeconds;
}

// The count of failed runs in a row after an ending that would restart its
// program, `ran_ms` after that program's start. Only passes in plugin mode
// with the fallback on count; a run of at least healthy_after seconds
// starts the count again.
constexpr int count_plugin_run(const PluginFallback& fallback, int plugin_mode, int failed_runs, long long ran_ms) {
    if (fallback.failures <= 0 || plugin_mode != 1) return failed_runs;
    return ran_ms >= static_cast<long long>(fallback.healthy_after) * 1000 ? 0 : failed_runs + 1;
}

constexpr bool plugin_fallback_due(const PluginFallback& fallback, int failed_runs) {
    return fallback.failures > 0 && failed_runs >= fallback.failures;
}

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
// start, -1 when the boot failed, kPassFallBack when a plugin pass failed too
// often. `last_code` receives every normal exit code, and 129 at a fallback.
inline constexpr int kPassFallBack = 1;
int wait_children(SupervisorState* state, int& last_code, const Dirs& dirs = kDefaultDirs);

// The row of `pid`, or process_count when none has it. For a row found, `code`
// becomes the exit status or the killing signal and `exited_normally` 1 or 0.
int decode_exit_status(int pid, int status, const SupervisorState* state, int& code, int& exited_normally);

// Back-off before restarting a program that SIGSEGV killed: 60, 660, 1260,
// then 7200 seconds. Counts the restart in segv_restart_count.
int next_segv_delay(SupervisorState* state);

}  // namespace kestal
