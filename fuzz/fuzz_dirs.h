// SPDX-License-Identifier: MIT
#pragma once
// A private scratch directory per fuzzing process, holding run/ and data/.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "files/dirs.h"

namespace kestal_fuzz {

// Gives the fuzz targets real files to work on: a target keeps one static ScratchDirs, puts its
// input below it with write_file on each run, and can read a result back with read_file.
struct ScratchDirs {
    std::string root, run_dir, data_dir;
    kestal::Dirs dirs{};

    ScratchDirs() {
        char tmpl[] = "/tmp/kestal-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root = tmpl;
        run_dir = root + "/run/";
        data_dir = root + "/data/";
        mkdir(run_dir.c_str(), 0700);
        mkdir(data_dir.c_str(), 0700);
        // These pointers refer to the two strings above, so the strings must stay unchanged, and a
        // copy of the struct would still point into the original.
        dirs = {run_dir.c_str(), data_dir.c_str()};
    }
};

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

inline std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A missing file reads as empty text.
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

}  // namespace kestal_fuzz
