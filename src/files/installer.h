// SPDX-License-Identifier: MIT
#pragma once

#include "files/dirs.h"

namespace kestal {

inline constexpr char kPackageName[] = "ttupgrade.tgz";
inline constexpr char kUnpackTool[] = "m01_load";

// Acts on exit code 130, 131 or 132 when the update package is present:
// installs it, notes it in the boot-check record and removes the package.
void install_update(int code, const Dirs& dirs = kDefaultDirs);

// Replaces `dst` with the bytes of `src`. The copy goes to the temporary file
// `dst`.new, which is synced and renamed over `dst`, so `dst` is always either
// the old file or the complete new one, with the old one's mode, owner and
// group. A leftover `dst`.new of an interrupted replacement is removed first.
// 0 when the whole source was copied.
int copy_file(const char* src, const char* dst);

// Replaces `path` with `len` bytes of `text`, atomically as copy_file does.
// -1 when the file cannot be written.
int write_text_file(const char* path, const char* text, int len);

}  // namespace kestal
