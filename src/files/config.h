// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

#include <sys/resource.h>
#include <sys/types.h>

#include <cjson/cJSON.h>

#include "files/dirs.h"

namespace kestal {

inline constexpr int kMaxProcesses = 4;
inline constexpr char kDefaultProgram[] = "kestal-dpi-inner";
inline constexpr int kWatchdogMaxSeconds = 86400;

// The optional fallback from a plugin boot whose programs keep failing:
// after `failures` failed runs in a row, each shorter than `healthy_after`
// seconds, the boot-check record is removed as after a failed boot.
// failures 0: off, the plain exit-code protocol.
struct PluginFallback {
    int failures;
    int healthy_after;
};

inline constexpr int kFallbackDefaultFailures = 3;
inline constexpr int kFallbackDefaultHealthyAfter = 300;
inline constexpr int kFallbackMaxFailures = 1000;
inline constexpr int kFallbackMaxHealthyAfter = 86400;
inline constexpr int kUnpackTimeoutMaxSeconds = 86400;

inline constexpr int kMaxSupplementaryGroups = 32;

// What a row's program runs with, resolved once at start-up. All zero: as
// the supervisor itself (root), and everything as without these settings.
struct ProgramPrivileges {
    bool user_set;            // "user": uid, gid and groups below
    uid_t uid;
    gid_t gid;                // primary group: the user's, or "group"
    bool group_set;           // "group" replaced it
    int group_count;          // supplementary groups of the user (only with user_set)
    gid_t groups[kMaxSupplementaryGroups];
    bool capabilities_set;    // "capabilities": kept across the user change, all others dropped (bounding set too)
    uint64_t capabilities;    // bit n: capability number n
    bool no_new_privs;
    uint16_t limits_set;      // bit i: limit i of the names' table is set
    rlimit limits[9];
    bool oom_score_adj_set;
    int oom_score_adj;
    bool nice_set;
    int nice;
};

// One row of the process table as the configuration names it.
struct ProgramConfig {
    char name[kPathBufSize];  // executable name, at most 4095 characters
    int watchdog_seconds;     // 0: not watched; else the ping interval it must keep
    ProgramPrivileges privileges;
};

// The configuration as read at start-up; it does not change afterwards.
struct Config {
    int process_count;
    std::array<ProgramConfig, kMaxProcesses> programs;
    PluginFallback plugin_fallback;
    // Each program's endings and restarts handled on their own, at once,
    // instead of one at a time with the supervisor asleep before a restart.
    bool independent_restarts;
    int unpack_timeout;  // seconds the unpack command may run; 0: no limit
};

// What load_config passed over, for the caller to report: a setting that is
// there but unusable must never keep the programs from running.
struct ConfigNotes {
    const char* fallback_ignored;               // why plugin_fallback is off, or null
    bool watchdog_ignored[kMaxProcesses];        // that row's "watchdog" was unusable
    bool independent_ignored;                   // "independent_restarts" was neither true nor false
    bool unpack_timeout_ignored;                // "unpack_timeout" was unusable
};

// Fills process_count, the rows' names and watchdog settings from the
// configuration file, or with the default program when the file names none,
// and plugin_fallback, independent_restarts and unpack_timeout from the
// optional "__watch" members of those names.
// 0 on success, -1 when start-up must fail (file missing, empty, not JSON, or
// an entry without a string "base"). Prints nothing: a fallback or watchdog
// setting that is there but unusable is left off, and `notes` (when given)
// says which.
int load_config(const char* path, Config* config, ConfigNotes* notes = nullptr);

}  // namespace kestal
