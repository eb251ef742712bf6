// SPDX-License-Identifier: MIT
#include "files/config.h"

#include <cstdio>
#include <cstring>

#include "files/fd.h"
#include "files/json_file.h"

namespace kestal {

namespace {

// A member that is there must be a whole number within [low, high]; a
// missing one keeps `value`. False for anything else (a string, 2.5, true).
bool read_bounded_int(const cJSON* object, const char* name, int low, int high, int* value) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    if (!item) return true;
    if (!cJSON_IsNumber(item)) return false;
    const double number = item->valuedouble;
    if (!(number >= low && number <= high)) return false;  // NaN fails too
    const int whole = static_cast<int>(number);
    if (static_cast<double>(whole) != number) return false;
    *value = whole;
    return true;
}

// Why a setting outside [low, high] was refused, made from the bounds it
// quotes. The text lasts until the next call: one load reads one setting
// at a time.
const char* bounds_reason(const char* member, int low, int high) {
    static char reason[96];
    std::snprintf(reason, sizeof reason, "%s must be an integer from %d to %d", member, low, high);
    return reason;
}


// One row: the default program.
void apply_default_config(Config* config) {
    config->process_count = 1;
    std::memcpy(config->programs[0].name, kDefaultProgram, sizeof kDefaultProgram);
}

// Reads the "plugin_fallback" member of `watch` (null: no "__watch") into
// `fallback`. Absent: off, and null is returned. A valid object: on, with 3
// and 300 for members it leaves out. Anything else: off, and the reason is
// returned.
const char* read_plugin_fallback(const cJSON* watch, PluginFallback* fallback) {
    *fallback = PluginFallback{0, kFallbackDefaultHealthyAfter};
    const cJSON* setting = watch ? cJSON_GetObjectItem(watch, "plugin_fallback") : nullptr;
    if (!setting) return nullptr;
    if (!cJSON_IsObject(setting)) return "not an object";

    PluginFallback wanted{kFallbackDefaultFailures, kFallbackDefaultHealthyAfter};
    if (!read_bounded_int(setting, "failures", 1, kFallbackMaxFailures, &wanted.failures)) {
        return bounds_reason("failures", 1, kFallbackMaxFailures);
    }
    if (!read_bounded_int(setting, "healthy_after", 0, kFallbackMaxHealthyAfter, &wanted.healthy_after)) {
        return bounds_reason("healthy_after", 0, kFallbackMaxHealthyAfter);
    }
    *fallback = wanted;
    return nullptr;
}

// The optional "__watch" members that switch on the independent handling of
// endings and a limit for the unpack command. Unusable values leave them off
// and are noted.
void read_loop_settings(const cJSON* watch, Config* config, ConfigNotes* notes) {
    config->independent_restarts = false;
    config->unpack_timeout = 0;
    if (!watch) return;
    if (const cJSON* independent = cJSON_GetObjectItem(watch, "independent_restarts")) {
        if (cJSON_IsBool(independent)) {
            config->independent_restarts = cJSON_IsTrue(independent);
        } else {
            notes->independent_ignored = true;
        }
    }
    int timeout = 0;
    if (read_bounded_int(watch, "unpack_timeout", 1, kUnpackTimeoutMaxSeconds, &timeout)) {
        config->unpack_timeout = timeout;
    } else {
        notes->unpack_timeout_ignored = true;
    }
}

// "user" and "group" as numbers: the ids a row's program runs under. A
// user without "group" keeps its uid as its group.
void read_ids(const cJSON* entry, ProgramPrivileges* privileges) {
    *privileges = ProgramPrivileges{};
    int id = -1;
    if (read_bounded_int(entry, "user", 0, 0x7fffffff, &id) && id >= 0) {
        privileges->user_set = true;
        privileges->uid = static_cast<uid_t>(id);
        privileges->gid = static_cast<gid_t>(id);
    }
    id = -1;
    if (read_bounded_int(entry, "group", 0, 0x7fffffff, &id) && id >= 0) {
        privileges->group_set = true;
        privileges->gid = static_cast<gid_t>(id);
    }
}

}  // namespace

int load_config(const char* path, Config* config, ConfigNotes* notes) {
    CjsonPtr root(cjson_from_file(path));
    if (!root) return -1;
    ConfigNotes local_notes{};
    if (!notes) notes = &local_notes;
    *notes = ConfigNotes{};

    const cJSON* watch = cJSON_GetObjectItem(root.get(), "__watch");
    notes->fallback_ignored =
        read_plugin_fallback(cJSON_IsObject(watch) ? watch : nullptr, &config->plugin_fallback);
    read_loop_settings(cJSON_IsObject(watch) ? watch : nullptr, config, notes);
    const cJSON* processes = watch ? cJSON_GetObjectItem(watch, "processes") : nullptr;
    int count = processes ? cJSON_GetArraySize(processes) : 0;
    if (count <= 0) {
        apply_default_config(config);
        return 0;
    }

    // The table has room for four programs; further entries are passed over.
    if (count > kMaxProcesses) count = kMaxProcesses;
    for (int i = 0; i < count; ++i) {
        const cJSON* entry = cJSON_GetArrayItem(processes, i);
        const char* base = entry ? json_get_string(entry, "base") : nullptr;
        if (!base) return -1;
        ProgramConfig& row = config->programs[static_cast<std::size_t>(i)];
        std::snprintf(row.name, sizeof row.name, "%s", base);
        row.watchdog_seconds = 0;
        // Off unless the row asks for it; an unusable value leaves it off.
        notes->watchdog_ignored[i] =
            !read_bounded_int(entry, "watchdog", 1, kWatchdogMaxSeconds, &row.watchdog_seconds);
        read_ids(entry, &row.privileges);
    }
    config->process_count = count;
    return 0;
}

}  // namespace kestal
