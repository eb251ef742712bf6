// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>

// The supervisor's floors, from the bottom (doc/design.md draws them):
//   clock.h                 the clocks; includes nothing of the supervisor
//   state.h                 the plain records of the supervisor's state
//   launcher, event_wait,   leaves: each knows only the records, does its one
//   watchdog, state_file    thing and reports; none decides for another
//   run_dir_guard           puts the run directory's files back (publishes
//                           the state file, binds the socket again)
//   loop                    passes and turns: acts on what the leaves report
//   startup                 start-up, at the top
// A file includes only headers of its own floor's records or below.
namespace kestal {

// The monotonic clock in milliseconds: how long a program ran, whatever
// happens to the wall clock meanwhile.
long long monotonic_ms();

// The wall clock in seconds.
long long wall_seconds();

// A moment or a span of `ms` milliseconds as a timespec.
timespec timespec_of_ms(long long ms);

// Waits until `due_ms` on the monotonic clock. The deadline is absolute, so
// an interrupted wait simply starts again.
void sleep_until_ms(long long due_ms);

// The earlier of two monotonic moments, where negative stands for none.
constexpr long long earlier(long long a, long long b) { return a < 0 ? b : (b < 0 || a < b) ? a : b; }

}  // namespace kestal
