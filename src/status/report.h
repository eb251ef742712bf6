// SPDX-License-Identifier: MIT
#pragma once

#include <limits>
#include <string_view>

#include <cjson/cJSON.h>

#include "files/config.h"
#include "files/dirs.h"
#include "files/fd.h"

// The status of one supervisor and its programs: what its state file says,
// whether the process that holds its run file's lock is the one that wrote
// it, and the little that only the run file, /proc and the boot-check record
// add. Printed as text, JSON or Prometheus's text format. Nothing here
// writes or locks anything.
namespace kestal::status {

enum class Running { kYes, kNo, kUnknown };

// Why the state is unknown.
enum class Unseen {
    kNone,
    kNoLockTable,     // no /proc/locks to read
    kOtherNamespace,  // no holder visible, but from here a holder may be hidden
    kNoState,         // the supervisor runs, but its state file is missing,
    kBadState,        // unreadable, not JSON, or written by another process,
    kOldState,        // or older than the supervisor's start
};

// One program as the state file names it, and what /proc adds.
struct Program {
    const cJSON* json;  // its object in the state file
    const char* name;
    int pid;          // 0 when down
    bool unreaped;    // ended, and the supervisor has not reaped it yet
    bool stopped;     // alive but stopped (SIGSTOP, a debugger): not up
    int wait_status;  // then how it ended, as waitpid will report it; -1 unknown
};

struct Report {
    const char* run_file;
    char state_file[kPathBufSize];
    std::string_view program_name;  // NAME of NAME.run
    std::string_view directory;     // the run file's directory line; empty when it has none
    long run_file_bytes;            // -1: no run file
    int exit_lines;
    int lines_skipped;

    Running running;
    Unseen unseen;
    int holder;       // the lock's holder, as this pid namespace sees it
    bool same_pids;   // the state file's pids are this namespace's too
    CjsonPtr state;   // null when there is no usable state file
    Program programs[kMaxProcesses];
    int program_count;

    const char* record_version;  // null when the record has no version text
    bool record_stale;           // older than the gate accepts: the next pass removes it
    bool record_plugin;          // what the record asks of the next pass

    double now;       // the wall clock, and
    double now_mono;  // the monotonic one, when the report was taken
};

// Exit statuses.
inline constexpr int kStatusAllUp = 0;
inline constexpr int kStatusProgramDown = 1;
inline constexpr int kStatusError = 2;
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusUnknown = 4;

// The run file's path for the command-line operand: none gives the default,
// a text with a slash is a path, anything else a supervisor's name. -1 when
// it does not fit.
int run_file_for(const char* operand, char* path, std::size_t size);

// What the report points into.
struct Sources {
    MallocPtr<char> run_text;
    CjsonPtr record;
};

// Gathers the report; `run_file` and `sources` must outlive it. 0, or -1
// with a one-line message on stderr (the run file is refused or
// unreadable). A missing run file is no error: the report says "not
// running". The boot-check record is read from `dirs`.
int gather(const char* run_file, Report* report, Sources* sources, const Dirs& dirs = kDefaultDirs);

// The exit status that the report stands for.
int exit_status(const Report& report);

// A member of the state file's objects: a number (`fallback` when absent)
// or a text (null when absent).
double state_number(const cJSON* object, const char* name, double fallback = 0);
const char* state_text(const cJSON* object, const char* name);

// A number as a whole one of type `Whole`: cut toward zero, held within the
// type's range, NaN as 0. A state file may hold any number, and converting
// one out of range would be undefined.
template <typename Whole>
Whole to_whole(double value) {
    constexpr Whole kLowest = std::numeric_limits<Whole>::min();
    constexpr Whole kHighest = std::numeric_limits<Whole>::max();
    if (value != value) return 0;
    if (value <= static_cast<double>(kLowest)) return kLowest;
    if (value >= static_cast<double>(kHighest)) return kHighest;
    return static_cast<Whole>(value);
}

// Both print to stdout: 0, or -1 when a write has failed (the caller
// flushes stdout and checks it again).
int print_report(const Report& report, bool json);
int print_prometheus(const Report& report);

}  // namespace kestal::status
