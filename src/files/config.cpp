// SPDX-License-Identifier: MIT
#include "files/config.h"

#include <cstdio>
#include <cstring>

#include <grp.h>
#include <pwd.h>

#include "files/fd.h"
#include "files/json_file.h"

namespace kestal {

namespace {

// The capabilities as capabilities(7) names them, without CAP_ and in lower
// case, at the index of their number, and the limits of "limits" in the order
// of ProgramPrivileges::limits: packed, each name ending with a NUL, the
// table with an empty name.
constexpr char kCapabilityNames[] =
    "chown\0dac_override\0dac_read_search\0fowner\0fsetid\0kill\0setgid\0setuid\0setpcap\0linux_immutable\0"
    "net_bind_service\0net_broadcast\0net_admin\0net_raw\0ipc_lock\0ipc_owner\0sys_module\0sys_rawio\0"
    "sys_chroot\0sys_ptrace\0sys_pacct\0sys_admin\0sys_boot\0sys_nice\0sys_resource\0sys_time\0"
    "sys_tty_config\0mknod\0lease\0audit_write\0audit_control\0setfcap\0mac_override\0mac_admin\0syslog\0"
    "wake_alarm\0block_suspend\0audit_read\0perfmon\0bpf\0checkpoint_restore\0";
constexpr char kLimitNames[] = "core\0nofile\0as\0data\0stack\0memlock\0nproc\0cpu\0fsize\0";

// The members of a row's privileges, in the order they are read ("group"
// after "user", whose primary group it replaces).
constexpr char kPrivilegeMembers[] = "user\0group\0capabilities\0no_new_privs\0limits\0oom_score_adj\0nice\0";

bool read_bounded_int(const cJSON* object, const char* name, int low, int high, int* value);

// The index of `name` in a packed table, or -1.
int packed_index(const char* table, const char* name) {
    for (int i = 0; *table != '\0'; ++i, table += std::strlen(table) + 1) {
        if (std::strcmp(table, name) == 0) return i;
    }
    return -1;
}

bool is_string(const cJSON* item) { return json_is(item, cJSON_String); }
bool is_array(const cJSON* item) { return json_is(item, cJSON_Array); }

// A whole number from 0 to 2^32 - 2 ((uid_t)-1 means "unchanged" to the
// kernel; limits on the device are 32-bit), into `value`. 32-bit
// conversions only: 64-bit ones are calls into the compiler's library there.
bool read_whole(const cJSON* item, std::uint32_t* value) {
    if (!json_is(item, cJSON_Number)) return false;
    const double number = item->valuedouble;
    if (!(number >= 0 && number <= 4294967294.0)) return false;
    *value = static_cast<std::uint32_t>(number);
    return static_cast<double>(*value) == number;
}

constexpr char kUnknown[] = "unknown";
constexpr char kInvalid[] = "invalid";

// "user": a name of the user database, or a number. A number without an
// entry runs with that uid, the gid of the same number (unless "group" is
// given) and no supplementary groups.
const char* read_user(const cJSON* item, ProgramPrivileges* p) {
    std::uint32_t number = 0;
    const passwd* user = nullptr;
    if (is_string(item)) {
        user = ::getpwnam(item->valuestring);
        if (!user) return kUnknown;
    } else if (read_whole(item, &number)) {
        user = ::getpwuid(number);
    } else {
        return kInvalid;
    }
    p->user_set = true;
    p->uid = user ? user->pw_uid : number;
    p->gid = user ? user->pw_gid : number;
    if (!user) return nullptr;
    int count = kMaxSupplementaryGroups;
    if (::getgrouplist(user->pw_name, p->gid, p->groups, &count) < 0) return kInvalid;
    p->group_count = count;
    return nullptr;
}

// "group": a name of the group database, or a number.
const char* read_group(const cJSON* item, ProgramPrivileges* p) {
    std::uint32_t number = 0;
    if (is_string(item)) {
        const group* found = ::getgrnam(item->valuestring);
        if (!found) return kUnknown;
        number = found->gr_gid;
    } else if (!read_whole(item, &number)) {
        return kInvalid;
    }
    p->group_set = true;
    p->gid = number;
    return nullptr;
}

// A bound of a limit: a number (as read_whole), or "unlimited".
bool read_limit_bound(const cJSON* item, rlim_t* bound) {
    *bound = RLIM_INFINITY;
    if (is_string(item)) return std::strcmp(item->valuestring, "unlimited") == 0;
    std::uint32_t number = 0;
    if (!read_whole(item, &number)) return false;
    *bound = number;
    return true;
}

// "limits": each one bound for both, or [soft, hard] with soft at most hard.
// `*bad` is the unusable limit.
const char* read_limits(const cJSON* item, ProgramPrivileges* p, const cJSON** bad) {
    if (!json_is(item, cJSON_Object)) return kInvalid;
    for (const cJSON* limit = item->child; limit; limit = limit->next) {
        *bad = limit;
        const int i = packed_index(kLimitNames, limit->string);
        if (i < 0) return kUnknown;
        rlimit& value = p->limits[i];
        // One bound for both, or a list of two.
        const bool pair = is_array(limit);
        const cJSON* soft = pair ? limit->child : limit;
        const cJSON* hard = pair && soft ? soft->next : soft;
        if (!hard || (pair && hard->next) || !read_limit_bound(soft, &value.rlim_cur) ||
            !read_limit_bound(hard, &value.rlim_max) || value.rlim_cur > value.rlim_max) {
            return kInvalid;
        }
        p->limits_set = static_cast<std::uint16_t>(p->limits_set | 1u << i);
    }
    return nullptr;
}

// Member `index` of kPrivilegeMembers into the record: null, or why it is
// unusable (`*bad`: the value at fault, the member's own unless set).
const char* read_member(int index, const cJSON* item, const cJSON* entry, ProgramPrivileges* p, const cJSON** bad) {
    switch (index) {
        case 0:
            return read_user(item, p);
        case 1:
            return read_group(item, p);
        case 2:
            if (!is_array(item)) return kInvalid;
            p->capabilities_set = true;
            for (const cJSON* name = item->child; name; name = name->next) {
                *bad = name;
                const int n = is_string(name) ? packed_index(kCapabilityNames, name->valuestring) : -1;
                if (n < 0) return kUnknown;
                p->capabilities = with_capability(p->capabilities, static_cast<unsigned>(n));
            }
            return nullptr;
        case 3:
            p->no_new_privs = json_is(item, cJSON_True);
            return json_is_bool(item) ? nullptr : kInvalid;
        case 4:
            return read_limits(item, p, bad);
        case 5:
            p->oom_score_adj_set = true;
            return read_bounded_int(entry, item->string, -1000, 1000, &p->oom_score_adj) ? nullptr : kInvalid;
        default:
            p->nice_set = true;
            return read_bounded_int(entry, item->string, -20, 19, &p->nice) ? nullptr : kInvalid;
    }
}

// A refused row keeps none of its settings, and shows none.
void drop_privileges(ProgramConfig* row) {
    row->privileges = ProgramPrivileges{};
    row->shown[0] = '\0';
}

// The row's security settings; the first unusable one refuses the row. What
// the state file shows of them, read in the same pass: the members as the
// configuration gives them, and the ids they resolved to; "" without any. A
// row with more than there is room for is refused.
void read_privileges(const cJSON* entry, ProgramConfig* row) {
    ProgramPrivileges& p = row->privileges;
    p = ProgramPrivileges{};
    row->refusal[0] = '\0';
    row->shown[0] = '\0';
    char* at = row->shown;
    char* const end = row->shown + sizeof row->shown;
    int index = 0;
    for (const char* name = kPrivilegeMembers; *name != '\0'; name += std::strlen(name) + 1, ++index) {
        const cJSON* item = cJSON_GetObjectItem(entry, name);
        if (!item) continue;
        const cJSON* bad = item;
        if (const char* why = read_member(index, item, entry, &p, &bad)) {
            MallocPtr<char> value(cJSON_PrintUnformatted(bad));
            std::snprintf(row->refusal, sizeof row->refusal, "\"%s\" %.64s: %s", bad->string ? bad->string : name,
                          value ? value.get() : "?", why);
            drop_privileges(row);
            return;
        }
        if (at >= end) continue;
        MallocPtr<char> text(cJSON_PrintUnformatted(item));
        at += std::snprintf(at, static_cast<std::size_t>(end - at), ",\"%s\":%s", name, text ? text.get() : "null");
    }
    if (p.user_set && at < end) at += std::snprintf(at, static_cast<std::size_t>(end - at), ",\"uid\":%u", p.uid);
    if ((p.user_set || p.group_set) && at < end) {
        at += std::snprintf(at, static_cast<std::size_t>(end - at), ",\"gid\":%u", p.gid);
    }
    if (at < end) return;
    drop_privileges(row);
    // (A copy, not snprintf: GCC makes that a strcpy, one more import.)
    static constexpr char kTooLong[] = "settings too long";
    std::memcpy(row->refusal, kTooLong, sizeof kTooLong);
}

// A member that is there must be a whole number within [low, high]; a
// missing one keeps `value`. False for anything else (a string, 2.5, true).
bool read_bounded_int(const cJSON* object, const char* name, int low, int high, int* value) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    if (!item) return true;
    if (!json_is(item, cJSON_Number)) return false;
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
    config->programs[0].privileges = ProgramPrivileges{};
    config->programs[0].refusal[0] = '\0';
    config->programs[0].shown[0] = '\0';
}

// Reads the "plugin_fallback" member of `watch` (null: no "__watch") into
// `fallback`. Absent: off, and null is returned. A valid object: on, with 3
// and 300 for members it leaves out. Anything else: off, and the reason is
// returned.
const char* read_plugin_fallback(const cJSON* watch, PluginFallback* fallback) {
    *fallback = PluginFallback{0, kFallbackDefaultHealthyAfter};
    const cJSON* setting = watch ? cJSON_GetObjectItem(watch, "plugin_fallback") : nullptr;
    if (!setting) return nullptr;
    if (!json_is(setting, cJSON_Object)) return "not an object";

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
        if (json_is_bool(independent)) {
            config->independent_restarts = json_is(independent, cJSON_True);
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

}  // namespace

int load_config(const char* path, Config* config, ConfigNotes* notes) {
    CjsonPtr root(cjson_from_file(path));
    if (!root) return -1;
    ConfigNotes local_notes{};
    if (!notes) notes = &local_notes;
    *notes = ConfigNotes{};

    const cJSON* watch = cJSON_GetObjectItem(root.get(), "__watch");
    const cJSON* settings = json_is(watch, cJSON_Object) ? watch : nullptr;
    notes->fallback_ignored = read_plugin_fallback(settings, &config->plugin_fallback);
    read_loop_settings(settings, config, notes);
    // The entries as cJSON_GetArrayItem would walk them (of an object too).
    const cJSON* processes = watch ? cJSON_GetObjectItem(watch, "processes") : nullptr;
    const cJSON* entry = processes ? processes->child : nullptr;
    if (!entry) {
        apply_default_config(config);
        return 0;
    }

    // The table has room for four programs; further entries are passed over.
    int count = 0;
    for (; entry && count < kMaxProcesses; entry = entry->next, ++count) {
        const char* base = json_get_string(entry, "base");
        if (!base) return -1;
        ProgramConfig& row = config->programs[static_cast<std::size_t>(count)];
        std::snprintf(row.name, sizeof row.name, "%s", base);
        row.watchdog_seconds = 0;
        // Off unless the row asks for it; an unusable value leaves it off.
        notes->watchdog_ignored[count] =
            !read_bounded_int(entry, "watchdog", 1, kWatchdogMaxSeconds, &row.watchdog_seconds);
        read_privileges(entry, &row);
    }
    config->process_count = count;
    return 0;
}

}  // namespace kestal
