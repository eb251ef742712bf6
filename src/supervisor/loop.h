// SPDX-License-Identifier: MIT
#pragma once

#include "supervisor/state.h"

// The loop (above the leaves and the run directory's guard): boot passes,
// and within a pass the turns that act on what the leaves report. It owns
// every decision: what an ending leads to, when a row starts, when the state
// is published.
namespace kestal {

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

// Runs the turns of one pass, whose rows are started, until it ends. The
// code that the next pass hands its programs is left in next_pass_code.
PassEnd run_pass(SupervisorState* state);

// Starts row `row`'s program, from the program directory, or from the data
// directory in plugin mode, with "-r" `code`: the row runs (with a watched
// row's first deadline armed), or is left idle with a negative pid when its
// process could not be created.
void start_row(SupervisorState* state, int row, int code);

// Removes the boot-check record after a plugin pass failed too often, and
// says so only once it is really gone. A record that cannot be removed
// (a read-only data directory) brings the next pass back in plugin mode, to
// be counted again; that is said instead.
void fall_back(SupervisorState* state);

}  // namespace kestal
