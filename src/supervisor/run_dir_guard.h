// SPDX-License-Identifier: MIT
#pragma once

#include "supervisor/state.h"

// The run directory's guard, on the floor above the leaves: it publishes the
// state file again and binds the notify socket again through them.
//
// The run directory is open to all, and on OpenWrt it is also UCI's
// directory of uncommitted changes: emptying it (rm -rf /tmp/.uci/*) is the
// common way to drop them, and takes the supervisor's run file, state file
// and notify socket with it. Each of them is put back when it is found
// removed or replaced by another file: the run file with its lines and its
// lock (replace_run_file), the state file published again, the socket bound
// again on the same descriptor; a run directory that is gone is made again
// first, as start-up makes it. A second instance is kept out meanwhile by
// the abstract name beside the run file's lock (claim_run_file).
//
// Where the loop polls, an inotify watch on the directory reports a removal
// at once, at no cost while nothing happens there. Every exit line is
// preceded by a check as well, so that it lands in the restored file: with
// the plain waits (no poll), that is when the files are put back.
namespace kestal {

// When some row has "user" or "group", the run directory is where that
// program drops its package and reaches the notify socket, and nothing more:
// it is the supervisor's (root's), its group is the first such row's group,
// and its mode 01770. The sticky bit keeps the group from removing or
// renaming a file it does not own (the run file, the state file, the socket,
// each the supervisor's). Notes the group in `state` from its configuration
// (nothing without those members: the directory stays as made) and applies
// it to the directory. 0, or the error.
int share_run_dir(SupervisorState* state);

// Records which files are the supervisor's own and, where the loop polls,
// sets the watch; call once the run file, the socket and the state file are
// made. Without inotify, only the checks before the exit lines are left.
void open_run_dir_guard(SupervisorState* state);

// The descriptor to poll for the directory's events, or -1.
int run_dir_guard_fd(const SupervisorState* state);

// Reads the queued events; one about the supervisor's files or the
// directory itself leads to mend_run_dir.
void take_run_dir_notice(SupervisorState* state);

// Puts back whatever of the supervisor's files is missing or replaced. A
// restore that fails is said in one line, once, and tried again next time;
// the run file's lines then still go to the old descriptor.
void mend_run_dir(SupervisorState* state);

}  // namespace kestal
