// SPDX-License-Identifier: MIT
#pragma once

// The two directories the supervisor works in. They are fixed on the device;
// the core takes them as a parameter only so that unit tests can point them at
// temporary directories. Both texts end in a slash, and paths are joined with
// "%s/%s", which is why paths such as /data//.bootchk carry a doubled slash.
namespace kestal {

inline constexpr int kPathBufSize = 4096;      // a name, the run-file path, the working directory
inline constexpr int kDataPathBufSize = 8192;  // paths under the data directory

inline constexpr char kRunDir[] = "/tmp/.uci/";
inline constexpr char kDataDir[] = "/data/";

struct Dirs {
    const char* run_dir;   // run file and update package
    const char* data_dir;  // boot-check record, installed files, plugin programs
};

inline constexpr Dirs kDefaultDirs{kRunDir, kDataDir};

// The path from which a row's program `name` is started: the name itself in
// the program directory (cut at kPathBufSize - 1 characters), or "%s/%s" of
// the data directory and the name in plugin mode, into `path` of
// kDataPathBufSize bytes.
void program_path(const char* name, bool plugin_flag, char* path, const Dirs& dirs);

}  // namespace kestal
