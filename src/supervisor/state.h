// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

namespace kestal {

inline constexpr int kMaxProcesses = 4;
inline constexpr int kPathBufSize = 4096;      // a name, the run-file path, the working directory
inline constexpr int kDataPathBufSize = 8192;  // paths under the data directory

// One supervised program.
struct ProcessEntry {
    char name[kPathBufSize];  // executable name as configured, at most 4095 characters
    int pid;                  // 0 before the first start, negative after a failed fork
    long long started_ms;     // monotonic clock at its latest start, in milliseconds
};

// The optional fallback from a plugin boot whose programs keep failing:
// after `failures` failed runs in a row, each shorter than `healthy_after`
// seconds, the boot-check record is removed as after a failed boot.
// failures 0: off, the plain exit-code protocol.
struct PluginFallback {
    int failures;
    int healthy_after;
};

inline constexpr int kFallbackDefaultFailures = 3;
inline constexpr int kFallbackDefaultHealthyAfter = 300;
inline constexpr int kFallbackMaxFailures = 1000;
inline constexpr int kFallbackMaxHealthyAfter = 86400;

// The supervisor's one state record; main owns it for the life of the process.
struct SupervisorState {
    char run_file_path[kPathBufSize];
    int debug_flag;
    int plugin_mode;
    int run_fd;
    int process_count;
    std::array<ProcessEntry, kMaxProcesses> process_table;
    std::uint32_t segv_restart_count;
    PluginFallback plugin_fallback;
    int failed_plugin_runs;  // failed runs in a row in this plugin pass
};

}  // namespace kestal
