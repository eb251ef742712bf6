// SPDX-License-Identifier: MIT
#include "files/json_file.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "files/fd.h"

namespace kestal {

cJSON* cjson_from_file(const char* path, int* open_error) {
    if (open_error) *open_error = 0;
    struct stat st {};
    if (::stat(path, &st) != 0 || st.st_size <= 0 || st.st_size > kMaxJsonFileSize) return nullptr;
    const auto size = static_cast<std::size_t>(st.st_size);

    FilePtr file(std::fopen(path, "r"));
    if (!file) {
        if (open_error) *open_error = errno;
        return nullptr;
    }

    MallocPtr<char> text(static_cast<char*>(std::malloc(size + 1)));
    if (!text) return nullptr;

    // A file that grew since the stat is read only up to the size seen then.
    std::size_t got = std::fread(text.get(), 1, size, file.get());
    text.get()[got] = '\0';
    return cJSON_Parse(text.get());
}

const char* json_get_string(const cJSON* node, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(node, name);
    return json_is(item, cJSON_String) ? item->valuestring : nullptr;
}

int json_get_int(const cJSON* node, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(node, name);
    return item ? item->valueint : 0;
}

}  // namespace kestal
