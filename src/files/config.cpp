#include "files/config.h"

#include <cstdio>
#include <cstring>

#include "files/fd.h"
#include "files/json_file.h"

namespace kestal {

void apply_default_config(SupervisorState* state) {
    state->process_count = 1;
    std::memcpy(state->process_table[0].name, kDefaultProgram, sizeof kDefaultProgram);
}

int load_config(const char* path, SupervisorState* state) {
    CjsonPtr root(cjson_from_file(path));
    if (!root) return -1;

    const cJSON* watch = cJSON_GetObjectItem(root.get(), "__watch");
    const cJSON* processes = watch ? cJSON_GetObjectItem(watch, "processes") : nullptr;
    int count = processes ? cJSON_GetArraySize(processes) : 0;
    if (count <= 0) {
        apply_default_config(state);
        return 0;
    }

    // The table has room for four programs; further entries are passed over.
    if (count > kMaxProcesses) count = kMaxProcesses;
    for (int i = 0; i < count; ++i) {
        const cJSON* entry = cJSON_GetArrayItem(processes, i);
        const char* base = entry ? json_get_string(entry, "base") : nullptr;
        if (!base) return -1;
        ProcessEntry& row = state->process_table[i];
        std::snprintf(row.name, sizeof row.name, "%s", base);
        row.pid = 0;
    }
    state->process_count = count;
    return 0;
}

}  // namespace kestal
