#pragma once

#include <cstddef>
#include <ctime>

#include "files/run_file.h"
#include "supervisor/state.h"

// The status of one supervisor and its programs, gathered from the run file,
// /proc, the configuration and the boot-check record, then printed as text
// or JSON. Nothing here writes or locks anything.
namespace kestal::status {

enum class Running { kYes, kNo, kUnknown };

// The last ending of a program in the run file.
struct Ending {
    char line[kExitLineMax + 1];  // the exit line as written, without its newline
    char time[kTimeTextLen + 1];
    int code;
    int exited_normally;
    std::time_t when;  // -1 when the time text does not convert
    int segv_count;    // SIGSEGV endings in the file up to and including this one
};

struct ProgramStatus {
    const char* name;  // the row's name in the configuration
    bool up;
    int pid;
    long long up_seconds;  // -1: unknown
    std::time_t since;     // when it started, to the second
    char started_as[kPathBufSize + 8];
    int restart_code;  // the "-r" value, 0 without
    bool debug;        // "-d"
    bool plugin;       // the plugin arguments
    int endings;
    bool has_last;
    Ending last;
};

struct Report {
    char run_file[kPathBufSize];
    char program_name[kPathBufSize];  // NAME of NAME.run
    long run_file_bytes;
    bool run_file_cut;  // larger than the cap: only its first part was read
    bool maybe_compacted;
    int lines_skipped;
    int exit_lines;
    char directory[kPathBufSize];  // the directory line; empty when there is none

    Running running;
    bool lock_hidden;  // held by a process not visible from here
    int pid;
    long long up_seconds;  // -1: unknown
    std::time_t since;
    int debug;             // 1, 0, or -1 when unknown

    int mode_plugin;  // 1 plugin, 0 normal
    bool mode_from_children;
    bool record_present;
    bool record_stale;        // older than the gate accepts: the next pass removes it
    char record_version[32];  // empty when the record has no version text
    int record_plugin;        // what the record asks of the next pass

    bool config_read;  // false: no config (or not readable) in the directory
    SupervisorState table;
    ProgramStatus programs[kMaxProcesses];
    int program_count;

    std::time_t now;
    double now_exact;  // the same moment with its fraction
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

// Gathers the report. 0, or -1 with a one-line message on stderr (the run
// file is refused or unreadable). A missing run file is no error: the
// report says "not running".
int gather(const char* run_file, Report* report);

// The exit status that the report stands for.
int exit_status(const Report& report);

// Seconds to wait before a restart after this ending, as the supervisor
// works it out: 10, or the SIGSEGV back-off for the nth such restart. -1 for
// an ending that asks for a new pass instead.
int restart_delay(const Ending& ending);

// Takes apart the run file's text: the directory line, then each exit line,
// counted against the rows of `report->table`.
void read_run_text(const char* text, std::size_t size, Report* report);

// Which row a child belongs to: -1 when its argument vector is not one that
// the supervisor gives any row. Fills the row's start details.
int match_child(const char* cmdline, std::size_t len, Report* report, const bool* taken);

void print_text(const Report& report);
int print_json(const Report& report);

}  // namespace kestal::status
