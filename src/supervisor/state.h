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
};

// The supervisor's one state record; main owns it for the life of the process.
struct SupervisorState {
    char run_file_path[kPathBufSize];
    int debug_flag;
    int plugin_mode;
    int run_fd;
    int process_count;
    std::array<ProcessEntry, kMaxProcesses> process_table;
    std::uint32_t segv_restart_count;
};

}  // namespace kestal
