// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include <sys/types.h>

#include "files/dirs.h"
#include "supervisor/state.h"

// The watchdog (a leaf): reads pings and takes its steps, and reports what
// changed; the loop decides what follows (it publishes, it arms a row at its
// start).
//
// The optional watchdog: a program whose row has "watchdog": N must send
// "WATCHDOG=1" to the supervisor's notify socket (systemd's notify protocol)
// within N seconds of its start and then of its last ping, or it is sent
// SIGABRT, and SIGKILL 10 seconds later if it has not ended by then. Its
// ending is then handled like any other. Without a watched row none of this
// exists: no socket and no deadlines. The loop waits (event_wait.h) for
// pings beside its other events.
namespace kestal {

// True for a datagram that holds the line "WATCHDOG=1" (lines end at '\n').
bool is_watchdog_ping(std::string_view datagram);

// Makes the notify socket "<run dir><program name>.notify" when some row is
// watched; call it once the run file is locked. A stale socket there is
// replaced; a link or another kind of file is never followed, written
// through or removed. When the socket cannot be made, one message line says
// so and the programs run unwatched.
void open_watchdog(SupervisorState* state, std::string_view program_name);

// Binds the notify socket again at its name (after it was removed or
// replaced there) and moves it onto the socket's descriptor, so that the
// loop's poll set stays valid; every watched program that is pinging then
// gets a full interval from now (the state changed). 0, or the error (no
// program is charged for a missed ping until the socket is back).
int rebind_notify_socket(SupervisorState* state);

// Takes the watchdog off again (the loop cannot wait for pings), with the
// line that open_watchdog gives when the socket cannot be made.
void close_watchdog(SupervisorState* state, const char* reason);

// A row's new start: its first ping is due `watchdog_seconds` from now
// (none for an unwatched row).
void arm_watchdog(ProcessEntry* entry, int watchdog_seconds, long long now_ms);

// Reads the datagrams queued on the notify socket: a ping from a watched
// program within its interval moves its deadline on. Returns the moment of
// the last ping that counted (monotonic ms), 0 when none did.
long long read_pings(SupervisorState* state);

// Takes the watchdog steps due at `now_ms` (SIGABRT for a missed ping,
// SIGKILL 10 seconds later); true when one was taken. `reaped_at_once`:
// every ending is reaped as it happens, so a row's pid is a live process or
// one whose ending is about to be reaped; otherwise a program that has ended
// unreaped is left alone.
bool take_watchdog_steps(SupervisorState* state, bool reaped_at_once, long long now_ms);

// When the next watchdog step is due (monotonic ms), or -1.
long long next_watchdog_ms(const SupervisorState* state);

}  // namespace kestal
