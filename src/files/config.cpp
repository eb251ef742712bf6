// SPDX-License-Identifier: MIT
#include "files/config.h"

#include <cstdio>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include "files/fd.h"
#include "files/json_file.h"

namespace kestal {

const char kCapabilityNames[] =
    "chown\0dac_override\0dac_read_search\0fowner\0fsetid\0kill\0setgid\0setuid\0setpcap\0linux_immutable\0"
    "net_bind_service\0net_broadcast\0net_admin\0net_raw\0ipc_lock\0ipc_owner\0sys_module\0sys_rawio\0"
    "sys_chroot\0sys_ptrace\0sys_pacct\0sys_admin\0sys_boot\0sys_nice\0sys_resource\0sys_time\0"
    "sys_tty_config\0mknod\0lease\0audit_write\0audit_control\0setfcap\0mac_override\0mac_admin\0syslog\0"
    "wake_alarm\0block_suspend\0audit_read\0perfmon\0bpf\0checkpoint_restore\0";
const char kLimitNames[] = "core\0nofile\0as\0data\0stack\0memlock\0nproc\0cpu\0fsize\0";

const char* packed_name(const char* table, int index) {
    for (; *table != '\0' && index > 0; --index) table += std::strlen(table) + 1;
    return table;
}

bool privileges_set(const ProgramPrivileges& p) {
    return p.user_set || p.group_set || p.capabilities_set || p.no_new_privs || p.limits_set != 0 ||
           p.oom_score_adj_set || p.nice_set;
}

namespace {

bool read_bounded_int(const cJSON* object, const char* name, int low, int high, int* value);

// The index of `name` in a packed table (in any case, as the configuration's
// member names are read), or -1.
int packed_index(const char* table, const char* name) {
    for (int i = 0; *table != '\0'; ++i, table += std::strlen(table) + 1) {
        if (::strcasecmp(table, name) == 0) return i;
    }
    return -1;
}

// A whole number within [low, high] (high at most 2^53, where doubles are
// still exact), into `value`.
bool read_whole(const cJSON* item, double low, double high, double* value) {
    if (!cJSON_IsNumber(item)) return false;
    const double number = item->valuedouble;
    if (!(number >= low && number <= high)) return false;
    if (static_cast<double>(static_cast<long long>(number)) != number) return false;
    *value = number;
    return true;
}

// The row is refused: its refusal names the member (and the key within it),
// the value as the file gives it, and why. Always false.
bool refuse(ProgramConfig* row, const char* member, const char* key, const cJSON* value, const char* why) {
    char* text = cJSON_PrintUnformatted(value);
    std::snprintf(row->refusal, sizeof row->refusal, "\"%s\"%s%s%s %.64s: %s", member, key ? " \"" : "",
                  key ? key : "", key ? "\"" : "", text ? text : "?", why);
    cJSON_free(text);
    return false;
}

constexpr double kMaxId = 4294967294.0;  // (uid_t)-1 means "unchanged" to the kernel

// "user": a name of the user database, or a number. A number without an
// entry runs with that uid, the gid of the same number (unless "group" is
// given) and no supplementary groups.
bool read_user(const cJSON* entry, ProgramConfig* row) {
    const cJSON* item = cJSON_GetObjectItem(entry, "user");
    if (!item) return true;
    ProgramPrivileges& p = row->privileges;
    double number = 0;
    const passwd* user = nullptr;
    if (cJSON_IsString(item)) {
        user = ::getpwnam(item->valuestring);
        if (!user) return refuse(row, "user", nullptr, item, "no such user");
    } else if (read_whole(item, 0, kMaxId, &number)) {
        user = ::getpwuid(static_cast<uid_t>(number));
    } else {
        return refuse(row, "user", nullptr, item, "must be a name or a number");
    }
    p.user_set = true;
    p.uid = user ? user->pw_uid : static_cast<uid_t>(number);
    p.gid = user ? user->pw_gid : static_cast<gid_t>(number);
    if (!user) return true;
    int count = kMaxSupplementaryGroups;
    if (::getgrouplist(user->pw_name, p.gid, p.groups, &count) < 0) {
        return refuse(row, "user", nullptr, item, "in more than 32 groups");
    }
    p.group_count = count;
    return true;
}

// "group": a name of the group database, or a number; the primary group.
bool read_group(const cJSON* entry, ProgramConfig* row) {
    const cJSON* item = cJSON_GetObjectItem(entry, "group");
    if (!item) return true;
    double number = 0;
    if (cJSON_IsString(item)) {
        const group* found = ::getgrnam(item->valuestring);
        if (!found) return refuse(row, "group", nullptr, item, "no such group");
        number = found->gr_gid;
    } else if (!read_whole(item, 0, kMaxId, &number)) {
        return refuse(row, "group", nullptr, item, "must be a name or a number");
    }
    row->privileges.group_set = true;
    row->privileges.gid = static_cast<gid_t>(number);
    return true;
}

bool read_capabilities(const cJSON* entry, ProgramConfig* row) {
    const cJSON* item = cJSON_GetObjectItem(entry, "capabilities");
    if (!item) return true;
    if (!cJSON_IsArray(item)) return refuse(row, "capabilities", nullptr, item, "must be a list of names");
    std::uint64_t bits = 0;
    for (const cJSON* name = item->child; name; name = name->next) {
        const int n = cJSON_IsString(name) ? packed_index(kCapabilityNames, name->valuestring) : -1;
        if (n < 0) return refuse(row, "capabilities", nullptr, name, "no such capability");
        bits |= std::uint64_t{1} << n;
    }
    row->privileges.capabilities_set = true;
    row->privileges.capabilities = bits;
    return true;
}

// One bound of a limit: a number below RLIM_INFINITY, or "unlimited".
bool read_limit_bound(const cJSON* item, rlim_t* bound) {
    if (cJSON_IsString(item) && std::strcmp(item->valuestring, "unlimited") == 0) {
        *bound = RLIM_INFINITY;
        return true;
    }
    constexpr double kExact = 9007199254740992.0;  // 2^53
    const double highest = static_cast<double>(RLIM_INFINITY - 1) < kExact ? static_cast<double>(RLIM_INFINITY - 1) : kExact;
    double number = 0;
    if (!read_whole(item, 0, highest, &number)) return false;
    *bound = static_cast<rlim_t>(number);
    return true;
}

// A limit: one bound for both, or [soft, hard] with soft at most hard.
bool read_limit(const cJSON* item, rlimit* limit) {
    if (!cJSON_IsArray(item)) {
        if (!read_limit_bound(item, &limit->rlim_cur)) return false;
        limit->rlim_max = limit->rlim_cur;
        return true;
    }
    return cJSON_GetArraySize(item) == 2 && read_limit_bound(item->child, &limit->rlim_cur) &&
           read_limit_bound(item->child->next, &limit->rlim_max) && limit->rlim_cur <= limit->rlim_max;
}

bool read_limits(const cJSON* entry, ProgramConfig* row) {
    const cJSON* item = cJSON_GetObjectItem(entry, "limits");
    if (!item) return true;
    if (!cJSON_IsObject(item)) return refuse(row, "limits", nullptr, item, "must be an object");
    ProgramPrivileges& p = row->privileges;
    for (const cJSON* limit = item->child; limit; limit = limit->next) {
        const int i = packed_index(kLimitNames, limit->string);
        if (i < 0) return refuse(row, "limits", limit->string, limit, "no such limit");
        if (!read_limit(limit, &p.limits[i])) {
            return refuse(row, "limits", limit->string, limit,
                          "must be a number, \"unlimited\" or [soft, hard] with soft at most hard");
        }
        p.limits_set = static_cast<std::uint16_t>(p.limits_set | 1u << i);
    }
    return true;
}

// An integer member within [low, high]; `why` is its refusal otherwise.
bool read_setting(const cJSON* entry, ProgramConfig* row, const char* member, int low, int high, bool* set, int* value,
                  const char* why) {
    const cJSON* item = cJSON_GetObjectItem(entry, member);
    if (!item) return true;
    if (!read_bounded_int(entry, member, low, high, value)) return refuse(row, member, nullptr, item, why);
    *set = true;
    return true;
}

// The row's security settings; the first unusable one refuses the row, which
// then keeps none of them.
void read_privileges(const cJSON* entry, ProgramConfig* row) {
    row->privileges = ProgramPrivileges{};
    row->refusal[0] = '\0';
    ProgramPrivileges& p = row->privileges;
    const cJSON* no_new_privs = cJSON_GetObjectItem(entry, "no_new_privs");
    const bool usable =
        read_user(entry, row) && read_group(entry, row) && read_capabilities(entry, row) &&
        (!no_new_privs || cJSON_IsBool(no_new_privs) ||
         refuse(row, "no_new_privs", nullptr, no_new_privs, "must be true or false")) &&
        read_limits(entry, row) &&
        read_setting(entry, row, "oom_score_adj", -1000, 1000, &p.oom_score_adj_set, &p.oom_score_adj,
                     "must be an integer from -1000 to 1000") &&
        read_setting(entry, row, "nice", -20, 19, &p.nice_set, &p.nice, "must be an integer from -20 to 19");
    if (!usable) {
        p = ProgramPrivileges{};
        return;
    }
    p.no_new_privs = cJSON_IsTrue(no_new_privs);
}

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
    config->programs[0].privileges = ProgramPrivileges{};
    config->programs[0].refusal[0] = '\0';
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
        read_privileges(entry, &row);
    }
    config->process_count = count;
    return 0;
}

}  // namespace kestal
