// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>

#include "supervisor/state.h"

// The supervisor's one wait point for the loop that polls: a child's
// ending, a datagram on the notify socket and the earliest timer (restarts,
// watchdog steps, the unpack command's limit) are waited for together. The
// loop polls when a program is watched, when independent restarts are on,
// or when the unpack command has a time limit; otherwise it waits with the
// plain blocking calls (waitpid for any child, sleep before a restart) and
// none of this is made.
namespace kestal {

// The monotonic clock in milliseconds: how long a program ran, whatever
// happens to the wall clock meanwhile.
long long monotonic_ms();

// The wall clock in seconds.
long long wall_seconds();

// A moment or a span of `ms` milliseconds as a timespec.
timespec timespec_of_ms(long long ms);

// Makes the wake channel when the configuration or the watchdog needs the
// loop to poll: a pipe, and the only handler the supervisor ever installs,
// for SIGCHLD. False when it was needed and could not be made (one line
// says so; the loop then falls back to its plain waits).
bool open_wake_channel(SupervisorState* state);

// One wait: until a child ends, a datagram arrives (pings are read), or
// `until_ms` on the monotonic clock (negative: no limit). Nothing else is
// done here: the caller reaps and takes what is due.
void wait_for_events(SupervisorState* state, long long until_ms);

// The earlier of two monotonic moments, where negative stands for none.
constexpr long long earlier(long long a, long long b) { return a < 0 ? b : (b < 0 || a < b) ? a : b; }

}  // namespace kestal
