// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>
#include <string_view>

#include "files/dirs.h"
#include "supervisor/state.h"

// The state file (a leaf): a view that is published and never decided from.
// It decides only when a write is due: at every change the loop marks, and
// for pings at most once a second.
//
// The state file: what the supervisor knows, published for readers such as
// kestal-status, so that they need not work it out from traces. One JSON
// object in "<run dir><program name>.state", written whole at every change:
// into a temporary file beside it, then renamed over it (no fsync: /tmp is
// RAM). A write that fails never stops or delays supervision; one message
// says so, once, and the old file is removed so that nobody takes it for
// today's. The next write that succeeds ends that condition.
namespace kestal {

inline constexpr int kStateFileVersion = 1;

// Sets the state file's paths and the supervisor's start, and writes it;
// call once the run file is locked.
void open_state_file(SupervisorState* state, std::string_view program_name);

// Writes the state file now.
void publish_state(SupervisorState* state);

// The loop writes the state once per turn, when something changed: a
// change is marked where it happens and written by publish_if_changed.
void mark_state_changed(SupervisorState* state);
void publish_if_changed(SupervisorState* state);

// A ping changed a row's last ping: published at once, or, within a second of
// the last write for a ping, left pending.
void publish_ping(SupervisorState* state, long long now_ms);

// When the pending ping is due to be published (monotonic ms), or -1.
long long pending_ping_due(const SupervisorState* state);
void publish_pending_ping(SupervisorState* state, long long now_ms);

// Writes the state when it changed, else a pending ping that is due at
// `now_ms`.
void publish_due(SupervisorState* state, long long now_ms);

// The JSON text of the state, as it is written; `now_wall` and `now_ms` are
// the moment of writing, `now_wall_ms` the wall clock in milliseconds (-1:
// `now_wall`'s whole second). Returns false when a write to `out` failed.
bool write_state_json(std::FILE* out, const SupervisorState* state, long long now_wall, long long now_ms,
                      long long now_wall_ms = -1);

}  // namespace kestal
