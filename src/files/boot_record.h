// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "files/dirs.h"

namespace kestal {

// The installer writes this version into the record, and the gate accepts no
// record older than it.
inline constexpr char kBootCheckVersion[] = "4.9.08.2";
inline constexpr char kBootRecordName[] = ".bootchk";

// Forms <data_dir>/.bootchk into `buf` (at least kDataPathBufSize bytes).
void boot_record_path(const Dirs& dirs, char* buf, int size);

// Packs a dotted version into four 8-bit components, first one highest.
// Empty pieces are skipped; each piece counts (code - '0') per character,
// modulo 256, without a digit check. The text is read in place, unchanged.
std::uint32_t parse_version(const char* text);

// Negative, 0 or positive as the packed version of a is below, equal to or
// above that of b.
int compare_versions(const char* a, const char* b);

// The record as a tree, or null. The caller owns the tree.
cJSON* read_boot_record(const Dirs& dirs);

// True when a readable record was there and is really gone now. A record
// that cannot be removed reports false so a failed boot cannot loop for ever.
// The removal is synced to the flash before this returns.
bool clear_boot_record(const Dirs& dirs);

// Whether anything is at the record's name (a record that cannot be read
// included).
bool boot_record_present(const Dirs& dirs);

// What the version gate makes of a record (null: none), without acting on
// it: normal mode, plugin mode, or normal mode with the record to be removed
// because its version is older than kBootCheckVersion.
enum class BootGate { kNormal, kPlugin, kStale };
BootGate boot_record_gate(const cJSON* record);

// Whether this boot pass runs in plugin mode: the record's version is at least
// kBootCheckVersion and its "plugindata" is 1. A record older than that is
// removed.
bool boot_record_plugin_mode(const Dirs& dirs);

}  // namespace kestal
