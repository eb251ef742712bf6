// The report as text (one line for the supervisor, one per program, then
// notes) and as one JSON object. Both say the same; the JSON member names
// are an interface (see the manual page).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

#include "files/boot_record.h"
#include "files/fd.h"
#include "status/report.h"

namespace kestal::status {

namespace {

// "3d 04:12:55".
const char* duration(long long seconds, char* buf, std::size_t size) {
    if (seconds < 0) seconds = -seconds;
    std::snprintf(buf, size, "%lldd %02lld:%02lld:%02lld", seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                  seconds % 60);
    return buf;
}

// A time in the run file's own layout (asctime, local time).
const char* time_text(std::time_t when, char* buf, std::size_t size) {
    const std::tm* local = std::localtime(&when);
    const char* text = local ? std::asctime(local) : nullptr;
    std::snprintf(buf, size, "%.24s", text ? text : "?");
    return buf;
}

// What follows a program's last ending, when it is down and the supervisor runs.
struct Restart {
    bool known;     // there is a last ending to work from
    bool new_pass;  // it asked for a new pass
    int delay;
    long long due_in;  // negative: overdue
};

Restart restart_of(const Report& report, const ProgramStatus& program) {
    Restart restart{};
    if (report.running != Running::kYes || program.up || !program.has_last || program.last.when < 0) return restart;
    restart.known = true;
    restart.delay = restart_delay(program.last);
    restart.new_pass = restart.delay < 0;
    if (!restart.new_pass) restart.due_in = static_cast<long long>(program.last.when) + restart.delay - report.now;
    return restart;
}

const char* mode_name(int plugin) { return plugin == 1 ? "plugin" : "normal"; }

// The notes: what is odd but normal, said once.
template <typename Sink>
void for_each_note(const Report& report, Sink sink) {
    char note[kPathBufSize + 128];
    if (report.running == Running::kUnknown) {
        sink(report.lock_hidden ? "the run file's lock is held by a process not visible from here: running state unknown"
                                : "no /proc/locks to read: running state unknown");
    }
    if (report.run_file_bytes > 0 && report.directory[0] == '\0') {
        sink("the run file names no program directory");
    } else if (report.directory[0] != '\0' && !report.config_read) {
        std::snprintf(note, sizeof note, "no readable config in %s: programs unknown", report.directory);
        sink(note);
    }
    if (report.lines_skipped > 0) {
        std::snprintf(note, sizeof note, "%d line%s of the run file skipped (cut short or garbled)",
                      report.lines_skipped, report.lines_skipped == 1 ? "" : "s");
        sink(note);
    }
    if (report.run_file_cut) {
        std::snprintf(note, sizeof note, "the run file is larger than %ld bytes: only those were read", kRunFileCap);
        sink(note);
    }
    if (report.maybe_compacted) {
        sink("the run file may have been compacted at 64 KiB: endings are counted in the lines left");
    }
    if (report.record_stale) {
        std::snprintf(note, sizeof note, "boot-check record version %s is older than %s: the next pass removes it",
                      report.record_version, kBootCheckVersion);
        sink(note);
    } else if (report.mode_from_children && report.record_plugin != report.mode_plugin) {
        std::snprintf(note, sizeof note, "the boot-check record asks for %s mode from the next pass",
                      mode_name(report.record_plugin));
        sink(note);
    }
}

void print_supervisor_line(const Report& report) {
    char a[48];
    char b[48];
    std::printf("%s: ", report.program_name);
    if (report.running == Running::kYes) {
        std::printf("running, pid %d", report.pid);
        if (report.up_seconds >= 0) {
            std::printf(", up %s (since %s)", duration(report.up_seconds, a, sizeof a),
                        time_text(report.since, b, sizeof b));
        }
        std::printf(", directory %s", report.directory[0] ? report.directory : "unknown");
    } else {
        std::printf(report.running == Running::kNo ? "not running" : "running state unknown");
        if (report.run_file_bytes < 0) {
            std::printf(", no run file %s\n", report.run_file);
            return;
        }
        std::printf("; last run: directory %s", report.directory[0] ? report.directory : "unknown");
    }
    std::printf(", %s mode", mode_name(report.mode_plugin));
    if (report.mode_plugin == 1 && report.record_version[0]) std::printf(" (record version %s)", report.record_version);
    if (report.running == Running::kYes) {
        std::printf(", debug %s", report.debug == 1 ? "on" : report.debug == 0 ? "off" : "unknown");
    }
    std::printf(", %d exit line%s\n", report.exit_lines, report.exit_lines == 1 ? "" : "s");
}

void print_program_line(const Report& report, const ProgramStatus& program) {
    char a[48];
    char b[48];
    std::printf("  %s: ", program.name);
    if (program.up) {
        std::printf("up, pid %d", program.pid);
        if (program.up_seconds >= 0) {
            std::printf(", up %s (since %s)", duration(program.up_seconds, a, sizeof a),
                        time_text(program.since, b, sizeof b));
        }
        std::printf(", started as %s", program.started_as);
        if (program.restart_code != 0) std::printf(" -r %d", program.restart_code);
    } else if (report.running != Running::kYes) {
        std::printf("not running");
    } else if (program.has_last && program.last.when >= 0) {
        std::printf("down since %s (%s)", program.last.time, duration(report.now - program.last.when, a, sizeof a));
    } else {
        std::printf("down");
    }
    std::printf(", %d ending%s", program.endings, program.endings == 1 ? "" : "s");
    if (program.has_last) std::printf(", last %s", program.last.line);
    const Restart restart = restart_of(report, program);
    if (restart.new_pass) {
        std::printf(", waiting for a new pass");
    } else if (restart.known) {
        const char* why = program.last.exited_normally == 0 && program.last.code == SIGSEGV ? "SIGSEGV back-off" : "delay";
        std::printf(restart.due_in >= 0 ? ", restart due in %s at %s (estimate: %d s %s)"
                                         : ", restart due %s ago at %s (estimate: %d s %s)",
                    duration(restart.due_in, a, sizeof a),
                    time_text(program.last.when + restart.delay, b, sizeof b), restart.delay, why);
    }
    std::printf("\n");
}

void add_ending(cJSON* object, const Ending& last) {
    cJSON* ending = cJSON_AddObjectToObject(object, "last_ending");
    cJSON_AddStringToObject(ending, "time", last.time);
    cJSON_AddNumberToObject(ending, last.exited_normally == 1 ? "exit_code" : "signal", last.code);
    cJSON_AddStringToObject(ending, "line", last.line);
}

cJSON* program_object(const Report& report, const ProgramStatus& program) {
    char buf[48];
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "name", program.name);
    cJSON_AddBoolToObject(object, "up", program.up);
    if (program.up) {
        cJSON_AddNumberToObject(object, "pid", program.pid);
        if (program.up_seconds >= 0) {
            cJSON_AddNumberToObject(object, "up_seconds", static_cast<double>(program.up_seconds));
            cJSON_AddStringToObject(object, "since",
                                    time_text(program.since, buf, sizeof buf));
        }
        cJSON_AddStringToObject(object, "started_as", program.started_as);
        if (program.restart_code != 0) cJSON_AddNumberToObject(object, "restart_code", program.restart_code);
    } else if (report.running == Running::kYes && program.has_last && program.last.when >= 0) {
        cJSON_AddStringToObject(object, "down_since", program.last.time);
        cJSON_AddNumberToObject(object, "down_seconds", static_cast<double>(report.now - program.last.when));
    }
    cJSON_AddNumberToObject(object, "endings", program.endings);
    if (program.has_last) add_ending(object, program.last);
    const Restart restart = restart_of(report, program);
    if (restart.new_pass) {
        cJSON_AddBoolToObject(object, "waiting_for_new_pass", true);
    } else if (restart.known) {
        cJSON_AddNumberToObject(object, "restart_delay", restart.delay);
        cJSON_AddNumberToObject(object, "restart_due_seconds", static_cast<double>(restart.due_in));
        cJSON_AddStringToObject(object, "restart_due", time_text(program.last.when + restart.delay, buf, sizeof buf));
        cJSON_AddBoolToObject(object, "restart_estimate", true);
    }
    return object;
}

cJSON* supervisor_object(const Report& report) {
    char buf[48];
    cJSON* object = cJSON_CreateObject();
    if (report.running != Running::kUnknown) cJSON_AddBoolToObject(object, "running", report.running == Running::kYes);
    cJSON_AddStringToObject(object, "name", report.program_name);
    if (report.running == Running::kYes) {
        cJSON_AddNumberToObject(object, "pid", report.pid);
        if (report.up_seconds >= 0) {
            cJSON_AddNumberToObject(object, "up_seconds", static_cast<double>(report.up_seconds));
            cJSON_AddStringToObject(object, "since",
                                    time_text(report.since, buf, sizeof buf));
        }
    }
    if (report.directory[0]) cJSON_AddStringToObject(object, "directory", report.directory);
    cJSON_AddStringToObject(object, "mode", mode_name(report.mode_plugin));
    if (report.record_version[0]) cJSON_AddStringToObject(object, "record_version", report.record_version);
    if (report.running == Running::kYes && report.debug >= 0) cJSON_AddBoolToObject(object, "debug", report.debug == 1);
    cJSON_AddStringToObject(object, "run_file", report.run_file);
    if (report.run_file_bytes >= 0) {
        cJSON_AddNumberToObject(object, "run_file_bytes", static_cast<double>(report.run_file_bytes));
        cJSON_AddNumberToObject(object, "exit_lines", report.exit_lines);
        cJSON_AddNumberToObject(object, "lines_skipped", report.lines_skipped);
        cJSON_AddBoolToObject(object, "maybe_compacted", report.maybe_compacted);
    }
    return object;
}

}  // namespace

void print_text(const Report& report) {
    print_supervisor_line(report);
    for (int i = 0; i < report.program_count; ++i) print_program_line(report, report.programs[i]);
    for_each_note(report, [](const char* note) { std::printf("  note: %s\n", note); });
}

int print_json(const Report& report) {
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return -1;
    cJSON_AddItemToObject(root.get(), "supervisor", supervisor_object(report));
    cJSON* programs = cJSON_AddArrayToObject(root.get(), "programs");
    for (int i = 0; i < report.program_count; ++i) {
        cJSON_AddItemToArray(programs, program_object(report, report.programs[i]));
    }
    cJSON* notes = cJSON_CreateArray();
    for_each_note(report, [notes](const char* note) { cJSON_AddItemToArray(notes, cJSON_CreateString(note)); });
    if (cJSON_GetArraySize(notes) > 0) {
        cJSON_AddItemToObject(root.get(), "notes", notes);
    } else {
        cJSON_Delete(notes);
    }
    MallocPtr<char> text(cJSON_Print(root.get()));
    if (!text) return -1;
    std::puts(text.get());
    return 0;
}

}  // namespace kestal::status
