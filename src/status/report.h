// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "files/fd.h"
#include "supervisor/state.h"

// The status of one supervisor and its programs, gathered from the run file,
// /proc, the configuration and the boot-check record, then printed as text
// or JSON. Nothing here writes or locks anything.
namespace kestal::status {

enum class Running { kYes, kNo, kUnknown };

// Why the running state is unknown.
enum class Unseen {
    kNoLockTable,     // no /proc/locks to read
    kOtherNamespace,  // no holder visible, but from here a holder may be hidden
    kHolderGone,      // the holder's /proc entry could not be read
};

// A piece of the run file's text (not NUL-terminated).
struct Text {
    const char* data;
    std::size_t len;
};

// The last ending of a program in the run file.
struct Ending {
    Text line;  // the exit line as written, without its newline; it starts with the time text
    int code;
    int exited_normally;
    std::time_t when;         // -1 when the time text does not convert
    std::uint32_t segv_count;  // SIGSEGV endings in the file up to and including this one
};

struct ProgramStatus {
    const char* name;  // the row's name in the configuration
    bool up;
    bool unreaped;  // ended, and the supervisor has not reaped it yet
    int pid;
    long up_seconds;     // -1: unknown
    std::time_t since;  // when it started, to the second
    int restart_code;      // the "-r" value, 0 without
    bool debug;            // "-d"
    bool plugin;           // started from the data directory
    int watchdog_seconds;  // its "watchdog" setting, 0 without
    int endings;
    bool has_last;
    Ending last;
};

struct Report {
    const char* run_file;
    Text program_name;  // NAME of NAME.run
    long run_file_bytes;  // -1: no run file
    bool run_file_cut;    // larger than the cap: only its first part was read
    bool maybe_compacted;
    int lines_skipped;
    int exit_lines;
    Text directory;  // the directory line without its newline; len 0: none

    Running running;
    Unseen unseen;  // when running is kUnknown
    int pid;
    long up_seconds;  // -1: unknown
    std::time_t since;
    int debug;  // 1, 0, or -1 when unknown

    int mode_plugin;  // 1 plugin, 0 normal
    bool mode_from_children;
    bool record_stale;           // older than the gate accepts: the next pass removes it
    const char* record_version;  // null when the record has no version text
    int record_plugin;           // what the record asks of the next pass

    bool config_read;  // false: no config (or not readable) in the directory
    SupervisorState table;  // the rows' names and the plugin fallback, from the config
    ProgramStatus programs[kMaxProcesses];
    int program_count;

    double now;  // the wall clock when the report was taken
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

// What the report points into: the run file's text and the boot-check record.
struct Sources {
    MallocPtr<char> run_text;
    CjsonPtr record;
};

// Gathers the report; `run_file` and `sources` must outlive it. 0, or -1
// with a one-line message on stderr (the run file is refused or
// unreadable). A missing run file is no error: the report says "not
// running".
int gather(const char* run_file, Report* report, Sources* sources);

// The exit status that the report stands for.
int exit_status(const Report& report);

// What the supervisor does after a program's last ending, worked out with its
// own decisions.
struct Restart {
    enum Kind { kNone, kNewPass, kDelay } kind;
    int delay;               // seconds, for kDelay
    bool fallback_possible;  // a plugin fallback may start a new pass instead
};
Restart restart_after(const Report& report, const ProgramStatus& program);

// Takes apart the run file's text, which must outlive the report: the
// directory line, then each exit line, counted against the rows of
// `report->table`.
void read_run_text(const char* text, std::size_t size, Report* report);

// Which row a child belongs to: -1 when its argument vector (`len` bytes of
// NUL-separated texts) is not one that the launcher gives any row not yet
// `taken`. Fills the row's start details.
int match_child(const char* cmdline, std::size_t len, Report* report, const bool* taken);

// Both print to stdout: 0, or -1 when a write has failed (the caller flushes
// stdout and checks it again).
int print_text(const Report& report);
int print_json(const Report& report);

}  // namespace kestal::status
