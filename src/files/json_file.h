// SPDX-License-Identifier: MIT
#pragma once

#include <cjson/cJSON.h>

namespace kestal {

// The configuration and the boot-check record hold a few hundred bytes. A
// larger file is refused unread: parsed, 10 MB of JSON takes over 100 MB of
// nodes, more than the device has.
inline constexpr long kMaxJsonFileSize = 1024 * 1024;

// Reads a whole file and parses it. Null when the file is missing, empty,
// larger than kMaxJsonFileSize, unreadable, memory runs out or the text is not
// JSON. The caller owns the tree. With `open_error`: the errno of an open
// that failed there, else 0.
cJSON* cjson_from_file(const char* path, int* open_error = nullptr);

// A member's string value (owned by the tree), or null when the member is
// missing or not a string. Member names match regardless of ASCII case and the
// first match wins.
const char* json_get_string(const cJSON* node, const char* name);

// A member's integer value as cJSON holds it (1 for true), 0 when missing.
int json_get_int(const cJSON* node, const char* name);

// cJSON's own type tests (cJSON_IsString, cJSON_IsBool...) as they are
// written there, inline: each of them is one import less on the device.
inline bool json_is(const cJSON* item, int type) { return item && (item->type & 0xff) == type; }
inline bool json_is_bool(const cJSON* item) { return item && (item->type & (cJSON_True | cJSON_False)) != 0; }

}  // namespace kestal
