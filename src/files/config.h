#pragma once

#include "supervisor/state.h"

namespace kestal {

inline constexpr char kDefaultProgram[] = "kestal-dpi-inner";

// Fills process_count and the rows' names from the configuration file, or
// with the default program when the file names none. 0 on success, -1 when
// start-up must fail (file missing, empty, not JSON, or an entry without a
// string "base"). Prints nothing.
int load_config(const char* path, SupervisorState* state);

// One row: the default program.
void apply_default_config(SupervisorState* state);

}  // namespace kestal
