// SPDX-License-Identifier: MIT
#pragma once

#include <cjson/cJSON.h>

#include "supervisor/state.h"

namespace kestal {

inline constexpr char kDefaultProgram[] = "kestal-dpi-inner";

// Fills process_count and the rows' names from the configuration file, or
// with the default program when the file names none, and plugin_fallback
// from the optional "__watch" member "plugin_fallback". 0 on success, -1 when
// start-up must fail (file missing, empty, not JSON, or an entry without a
// string "base"). Prints nothing: a fallback setting that is there but
// unusable leaves the fallback off, and `fallback_ignored` (when given)
// receives why, else null.
int load_config(const char* path, SupervisorState* state, const char** fallback_ignored = nullptr);

// Reads the "plugin_fallback" member of `watch` (null: no "__watch") into
// `fallback`. Absent: off, and null is returned. A valid object: on, with 3
// and 300 for members it leaves out. Anything else: off, and the reason is
// returned, a static text.
const char* read_plugin_fallback(const cJSON* watch, PluginFallback* fallback);

// One row: the default program.
void apply_default_config(SupervisorState* state);

}  // namespace kestal
