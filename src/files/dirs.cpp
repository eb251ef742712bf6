// SPDX-License-Identifier: MIT
#include "files/dirs.h"

#include <cstdio>

namespace kestal {

void program_path(const char* name, bool plugin_flag, char* path, const Dirs& dirs) {
    if (plugin_flag) {
        std::snprintf(path, kDataPathBufSize, "%s/%s", dirs.data_dir, name);
    } else {
        std::snprintf(path, kPathBufSize, "%s", name);
    }
}

}  // namespace kestal
