// SPDX-License-Identifier: MIT
#include "files/boot_record.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fd.h"
#include "files/json_file.h"
#include "files/dirs.h"

namespace kestal {

// Decides from one JSON record in the data directory whether a boot runs in plugin mode.
// boot_record_plugin_mode reads the record, lets boot_record_gate judge the tree without touching
// the disk, and removes the record only when it is stale. Nothing is kept between calls, so each
// one looks at the disk afresh.
void boot_record_path(const Dirs& dirs, char* buf, int size) {
    std::snprintf(buf, static_cast<std::size_t>(size), "%s/%s", dirs.data_dir, kBootRecordName);
}

std::uint32_t parse_version(const char* text) {
    std::uint32_t components[4] = {};
    int index = -1;
    bool in_piece = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            in_piece = false;
            continue;
        }
        if (!in_piece) {
            in_piece = true;
            // Moves on only at a piece's first character, so "4..9" fills two slots and packs as
            // 4.9.0.0.
            ++index;
        }
        if (index >= 4) break;  // pieces after the fourth do not count
        // Unsigned wrap-around keeps the total right modulo 256.
        components[index] = components[index] * 10u + (static_cast<std::uint32_t>(static_cast<unsigned char>(*p)) - 48u);
    }
    return (components[0] & 0xffu) << 24 | (components[1] & 0xffu) << 16 | (components[2] & 0xffu) << 8 |
           (components[3] & 0xffu);
}

int compare_versions(const char* a, const char* b) {
    std::uint32_t va = parse_version(a);
    std::uint32_t vb = parse_version(b);
    return va < vb ? -1 : (va > vb ? 1 : 0);
}

cJSON* read_boot_record(const Dirs& dirs) {
    char path[kDataPathBufSize] = {};
    boot_record_path(dirs, path, sizeof path);
    return cjson_from_file(path);
}

bool clear_boot_record(const Dirs& dirs) {
    char path[kDataPathBufSize] = {};
    boot_record_path(dirs, path, sizeof path);
    if (::access(path, R_OK) != 0) return false;
    ::unlink(path);
    // Until the directory reaches the flash, a power cut brings the record
    // back; if an update was already unpacking over the files it names, the
    // device would then boot in plugin mode beside half-written files.
    UniqueFd dir(::open(dirs.data_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    struct stat st {};
    // This look decides the result, not unlink's return value. lstat does not follow a symlink, so
    // a dangling one still counts as present.
    return ::lstat(path, &st) != 0 && errno == ENOENT;
}

bool boot_record_present(const Dirs& dirs) {
    char path[kDataPathBufSize] = {};
    boot_record_path(dirs, path, sizeof path);
    struct stat st {};
    // Errors other than ENOENT count as present, since they do not prove the name is free.
    return ::lstat(path, &st) == 0 || errno != ENOENT;
}

BootGate boot_record_gate(const cJSON* record) {
    if (!record) return BootGate::kNormal;
    const char* version = json_get_string(record, "version");
    if (!version) return BootGate::kNormal;
    if (compare_versions(version, kBootCheckVersion) < 0) return BootGate::kStale;
    return json_get_int(record, "plugindata") == 1 ? BootGate::kPlugin : BootGate::kNormal;
}

bool boot_record_plugin_mode(const Dirs& dirs) {
    CjsonPtr record(read_boot_record(dirs));
    const BootGate gate = boot_record_gate(record.get());
    // A failed removal changes nothing here, as a stale record never gives plugin mode.
    if (gate == BootGate::kStale) clear_boot_record(dirs);
    return gate == BootGate::kPlugin;
}

}  // namespace kestal
