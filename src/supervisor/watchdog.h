// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include <sys/types.h>

#include "files/dirs.h"
#include "supervisor/state.h"

// The optional watchdog: a program whose row has "watchdog": N must send
// "WATCHDOG=1" to the supervisor's notify socket (systemd's notify protocol)
// within N seconds of its start and then of its last ping, or it is sent
// SIGABRT, and SIGKILL 10 seconds later if it has not ended by then. Its
// ending is then handled like any other. Without a watched row none of this
// exists: no socket, no handler, no timer, and the wait and the restart
// sleep are the plain blocking calls.
namespace kestal {

// True for a datagram that holds the line "WATCHDOG=1" (lines end at '\n').
bool is_watchdog_ping(std::string_view datagram);

// Makes the notify socket "<run dir><program name>.notify" when some row is
// watched; call it once the run file is locked. A stale socket there is
// replaced; a link or another kind of file is never followed, written
// through or removed. When the socket cannot be made, one message line says
// so and the programs run unwatched.
void open_watchdog(SupervisorState* state, std::string_view program_name, const Dirs& dirs = kDefaultDirs);

// A row's new start: its first ping is due `watchdog_seconds` from now
// (none for an unwatched row).
void arm_watchdog(ProcessEntry* entry, int watchdog_seconds, long long now_ms);

// waitpid(-1, status, 0), but with the watchdog on, pings and missed
// deadlines are handled while no child has ended.
pid_t wait_for_child(SupervisorState* state, int* status);

// Sleeps `seconds`, handling pings and deadlines meanwhile when the watchdog
// is on (children that end are left for the wait, as in a plain sleep).
// Returns false when the watchdog is off and nothing was done.
bool sleep_watched(SupervisorState* state, unsigned seconds);

}  // namespace kestal
