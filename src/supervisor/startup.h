// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "files/dirs.h"
#include "supervisor/state.h"

namespace kestal {

// Makes the directory part of `program_path` the working directory. Null or
// an over-long path leaves it unchanged; a failed chdir is ignored.
void enter_program_dir(const char* program_path);

// 0 when the run directory exists as a directory of this user (or was just
// made), -1 with a message otherwise. A symbolic link, or a directory owned
// by another user, is refused: anyone can create names in /tmp.
int ensure_run_dir(const Dirs& dirs = kDefaultDirs);

// Start-up steps up to and including the SIGCHLD reset. Returns 0 when the
// supervisor may go on to supervise, -1 when the process must end (status 0).
int start_up(int argc, char** argv, SupervisorState* state, const Dirs& dirs = kDefaultDirs);

}  // namespace kestal
