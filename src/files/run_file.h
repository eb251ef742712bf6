#pragma once

#include "supervisor/state.h"

namespace kestal {

// Opens (creating with 0644) and exclusively locks `path` without waiting,
// empties it and writes `len` bytes of `data`. Returns the descriptor, or -1
// with a message. A file held by another instance is left unchanged. Symbolic
// links are never followed and only a regular file without further hard links
// is accepted.
int open_locked_file(const char* path, const char* data, int len);

// Takes the run file at state->run_file_path for this process: locked, holding
// the working directory and a newline. 0, or -1 with messages.
int claim_run_file(const char* program_name, SupervisorState* state);

// Appends one time-stamped line about a child's ending. `exited_normally` of
// exactly 1 gives the exit form, anything else the signal form. A descriptor
// of 0 or less means no run file: nothing is written. The file never passes
// 64 KiB: when the line would take it past that, the file is first compacted
// in place to its directory line and the newest whole exit lines that fit in
// 32 KiB.
void append_exit_log(int code, int exited_normally, const char* name, int fd);

}  // namespace kestal
