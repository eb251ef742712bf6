// SPDX-License-Identifier: MIT
#pragma once

#include "files/protocol.h"
#include "supervisor/state.h"

namespace kestal {

// The sleep before a restart. The default sleeps for real, whole seconds,
// resuming after an interruption so that the full delay is kept; tests may
// install a recorder. Passing null restores the default.
using RestartSleep = void (*)(unsigned seconds);
void set_restart_sleep(RestartSleep sleeper);

// Runs boot passes until supervision ends: a fork failure while a pass starts
// its programs (without independent restarts, which try that row again), or
// a failed boot with no boot-check record left to remove.
// A pass never starts less than one second after the previous one started.
void supervise(SupervisorState* state);

// How a pass ends.
enum class PassEnd {
    kNewPass,         // exit 160, or an update handled
    kFailedBoot,      // exit 129
    kWaitFailed,      // waitpid failed: handled as a failed boot
    kRestartFailed,   // a program could not be started again: handled as a failed boot
    kPluginFallback,  // a plugin pass failed too often
};

// Removes the boot-check record after a plugin pass failed too often, and
// says so only once it is really gone. A record that cannot be removed
// (a read-only data directory) brings the next pass back in plugin mode, to
// be counted again; that is said instead.
void fall_back(SupervisorState* state);

// Reaps and handles endings until the pass ends. `last_code` receives every
// normal exit code, and 129 at a fallback; with independent restarts, the
// code of the request that ended the pass.
PassEnd wait_children(SupervisorState* state, int* last_code);

// The row of `pid`, or process_count when none has it. For a row found, `code`
// becomes the exit status or the killing signal, and `exited_normally` says which.
int decode_exit_status(int pid, int status, const SupervisorState* state, int* code, bool* exited_normally);

// Back-off before restarting a program that SIGSEGV killed: 60, 660, 1260,
// then 7200 seconds. Counts the restart in segv_restart_count.
int next_segv_delay(SupervisorState* state);

}  // namespace kestal
