// SPDX-License-Identifier: MIT
#pragma once

#include "supervisor/state.h"

// The event wait (a leaf): the supervisor's one wait point for the loop
// that polls. A child's ending, a datagram on the notify socket, an event
// in the run directory and the earliest timer (restarts, watchdog steps,
// the unpack command's limit) are waited for together; what was ready is
// reported, and the loop acts on it. The loop polls when a program is
// watched, when independent restarts are on, or when the unpack command has
// a time limit; otherwise it waits with the plain blocking calls (waitpid
// for any child, sleep before a restart) and none of this is made.
namespace kestal {

// Whether the configuration and the watchdog need the loop to poll.
bool loop_needs_poll(const SupervisorState* state);

// Makes the wake channel: a pipe, and the only handler the supervisor ever
// installs, for SIGCHLD. 0, or the error when it could not be made (start-up
// then decides what is left off).
int open_wake_channel(SupervisorState* state);

// What one wait found, beside endings (left for the caller to reap) and
// timers (the caller takes what is due).
struct Ready {
    bool run_dir_event;  // the run directory's watch has events queued
    bool clock_set;      // the wall clock was set since the last wait
    bool datagrams;      // the notify socket may hold pings (read them on every way out)
};

// One wait: until a child ends, a datagram or a run-directory event
// arrives, the clock is set, or `until_ms` on the monotonic clock
// (negative: no limit).
Ready wait_for_events(SupervisorState* state, long long until_ms);

}  // namespace kestal
