// SPDX-License-Identifier: MIT
#pragma once

// Start-up (the top floor): everything before the loop, and the decisions
// taken once for the life of the process (what the loop can do).

#include "files/dirs.h"
#include "supervisor/state.h"

namespace kestal {

// Start-up steps up to and including the SIGCHLD reset; `dirs` become the
// state's for the life of the process. Returns 0 when the
// supervisor may go on to supervise, -1 when the process must end (status 0).
int start_up(int argc, char** argv, SupervisorState* state, const Dirs& dirs);

}  // namespace kestal
