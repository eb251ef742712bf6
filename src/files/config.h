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

// What a row's program runs with, beside its name: all off unless the row
// asks. Resolved once at start-up (names looked up in the user and group
// databases), so that the child only makes system calls with it.
inline constexpr int kMaxSupplementaryGroups = 32;
inline constexpr int kLimitCount = 9;
struct ProgramPrivileges {
    bool user_set;            // "user": uid, gid and groups below
    uid_t uid;
    gid_t gid;                // primary group: the user's, or "group"
    bool group_set;           // "group" replaced it
    int group_count;          // supplementary groups of the user (only with user_set)
    gid_t groups[kMaxSupplementaryGroups];
    bool capabilities_set;    // "capabilities": kept across the user change, all others dropped (bounding set too)
    std::uint64_t capabilities;  // bit n: capability number n
    bool no_new_privs;
    std::uint16_t limits_set;    // bit i: limits[i] is set (core, nofile, as, data, stack, memlock, nproc, cpu, fsize)
    rlimit limits[kLimitCount];
    bool oom_score_adj_set;
    int oom_score_adj;
    bool nice_set;
    int nice;
};

// The set with capability n (n below 64) added: without a shift of a 64-bit
// value by a variable count, which 32-bit targets make a call into the
// compiler's library.
constexpr std::uint64_t with_capability(std::uint64_t set, unsigned n) {
    const std::uint32_t bit = 1u << (n & 31);
    return set | (n < 32 ? std::uint64_t{bit} : std::uint64_t{bit} << 32);
}

inline constexpr int kRefusalBufSize = 160;
inline constexpr int kShownBufSize = 1024;

// One row of the process table as the configuration names it.
struct ProgramConfig {
    char name[kPathBufSize];  // executable name, at most 4095 characters
    int watchdog_seconds;     // 0: not watched; else the ping interval it must keep
    ProgramPrivileges privileges;
    // Not empty: a security setting of the row is unusable, and the row is
    // never started. The member, its value and why, as one line's text.
    char refusal[kRefusalBufSize];
    // What the state file shows of the privileges, as members to follow the
    // row's others (",\"user\":\"engine\",\"uid\":1500,..."): the members as
    // the configuration gives them, and the uid and gid they resolved to. ""
    // when the row has none of them, or is refused.
    char shown[kShownBufSize];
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

// Fills process_count, the rows' names, watchdog settings and privileges
// (a row with an unusable security setting gets its refusal) from the
// configuration file, or with the default program when the file names none,
// and plugin_fallback, independent_restarts and unpack_timeout from the
// optional "__watch" members of those names.
// 0 on success, -1 when start-up must fail (file missing, empty, not JSON, or
// an entry without a string "base"). Prints nothing: a fallback or watchdog
// setting that is there but unusable is left off, and `notes` (when given)
// says which.
int load_config(const char* path, Config* config, ConfigNotes* notes = nullptr);

}  // namespace kestal
