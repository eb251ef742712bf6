// The report as text (one line for the supervisor, one per program, then
// notes) and as one JSON object. Both say the same; the JSON member names
// are an interface (see the manual page). Texts from files (the directory,
// program names, exit lines, the record's version) may hold any bytes: the
// text shows control characters and bytes that are not UTF-8 as \xNN, and
// the JSON puts U+FFFD in place of each byte that is not UTF-8, so that
// strict parsers accept it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

#include "files/boot_record.h"
#include "files/fd.h"
#include "files/run_file.h"
#include "status/report.h"
#include "supervisor/cycle.h"
#include "supervisor/launcher.h"

namespace kestal::status {

namespace {

// The length of the valid UTF-8 sequence at `p` (`left` bytes) and its code
// point, or 0 when the bytes there are no character.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left, unsigned* point) {
    const unsigned first = p[0];
    if (first < 0x80) {
        *point = first;
        return 1;
    }
    std::size_t len = 0;
    unsigned lowest = 0;
    if ((first & 0xe0) == 0xc0) {
        len = 2, lowest = 0x80, *point = first & 0x1f;
    } else if ((first & 0xf0) == 0xe0) {
        len = 3, lowest = 0x800, *point = first & 0x0f;
    } else if ((first & 0xf8) == 0xf0) {
        len = 4, lowest = 0x10000, *point = first & 0x07;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        *point = *point << 6 | (p[i] & 0x3f);
    }
    const bool surrogate = *point >= 0xd800 && *point <= 0xdfff;
    return *point < lowest || *point > 0x10ffff || surrogate ? 0 : len;
}

// Writes `text` to stdout with every control character (C0, DEL, C1) and
// every byte that is not UTF-8 as \xNN: nothing from a file reaches the
// terminal as a command.
void put_escaped(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t left = std::strlen(text);
    while (left > 0) {
        unsigned point = 0;
        std::size_t len = utf8_sequence(p, left, &point);
        if (len > 0 && point >= 0x20 && (point < 0x7f || point >= 0xa0)) {
            std::fwrite(p, 1, len, stdout);
        } else {
            if (len == 0) len = 1;
            for (std::size_t i = 0; i < len; ++i) std::printf("\\x%02x", p[i]);
        }
        p += len;
        left -= len;
    }
}

// `len` bytes of `text` as a JSON string: a byte that is not UTF-8 becomes
// U+FFFD; cJSON escapes the control characters.
cJSON* json_text(const char* text, std::size_t len) {
    MallocPtr<char> valid(static_cast<char*>(std::malloc(3 * len + 1)));
    if (!valid) return nullptr;
    char* out = valid.get();
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < len;) {
        unsigned point = 0;
        const std::size_t n = utf8_sequence(p + at, len - at, &point);
        if (n > 0) {
            std::memcpy(out, p + at, n);
            out += n;
            at += n;
        } else {
            std::memcpy(out, "\xef\xbf\xbd", 3);
            out += 3;
            ++at;
        }
    }
    *out = '\0';
    return cJSON_CreateString(valid.get());
}

void add_text(cJSON* object, const char* name, const char* text, std::size_t len) {
    cJSON_AddItemToObject(object, name, json_text(text, len));
}

void add_text(cJSON* object, const char* name, const char* text) { add_text(object, name, text, std::strlen(text)); }

void add_text(cJSON* object, const char* name, const Text& text) { add_text(object, name, text.data, text.len); }

// One line of text, put together piece by piece, then written escaped.
class Line {
public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf_ + len_, sizeof buf_ - len_, format, args);
        va_end(args);
        if (n > 0) len_ += static_cast<std::size_t>(n) < sizeof buf_ - len_ ? static_cast<std::size_t>(n) : sizeof buf_ - 1 - len_;
    }
    void add(const Text& text) { add("%.*s", static_cast<int>(text.len), text.data); }
    const char* text() const { return buf_; }
    void put() {
        put_escaped(buf_);
        std::putchar('\n');
        len_ = 0;
        buf_[0] = '\0';
    }

private:
    // A program's line holds its name, its path and its exit line.
    char buf_[3 * kPathBufSize];
    std::size_t len_ = 0;
};

Line g_line;

// "3d 04:12:55", with a sign when negative (a time stamp ahead of the clock).
const char* duration(long long seconds, char* buf, std::size_t size) {
    const char* sign = seconds < 0 ? "-" : "";
    if (seconds < 0) seconds = -seconds;
    std::snprintf(buf, size, "%s%lldd %02lld:%02lld:%02lld", sign, seconds / 86400, seconds / 3600 % 24,
                  seconds / 60 % 60, seconds % 60);
    return buf;
}

const char* mode_name(int plugin) { return plugin == 1 ? "plugin" : "normal"; }

std::time_t now_seconds(const Report& report) { return static_cast<std::time_t>(report.now); }

// The program whose restart the supervisor is sleeping before: the one that
// is down with a restart due, when there is exactly one.
const char* sleeping_before(const Report& report) {
    const char* name = nullptr;
    for (int i = 0; i < report.program_count; ++i) {
        if (restart_after(report, report.programs[i]).kind != Restart::kDelay) continue;
        if (name) return nullptr;
        name = report.programs[i].name;
    }
    return name;
}

// The notes: what is odd but normal, said once.
using NoteSink = void (*)(const char* note, void* context);
void for_each_note(const Report& report, NoteSink put, void* context) {
    const auto sink = [put, context](const char* text) { put(text, context); };
    char note[kPathBufSize + 160];
    if (report.running == Running::kUnknown) {
        if (report.unseen == Unseen::kNoLockTable) {
            sink("no /proc/locks to read: running state unknown");
        } else if (report.unseen == Unseen::kOtherNamespace) {
            sink("no holder of the run file's lock is visible, and this pid namespace may hide one: running state "
                 "unknown");
        } else {
            std::snprintf(note, sizeof note, "the run file's lock is held by pid %d, which cannot be read: running "
                          "state unknown", report.pid);
            sink(note);
        }
    }
    if (report.run_file_bytes >= 0 && report.directory.len == 0) {
        sink("the run file names no program directory: programs unknown");
    } else if (report.directory.len > 0 && !report.config_read) {
        std::snprintf(note, sizeof note, "no readable config in %.*s: programs unknown",
                      static_cast<int>(report.directory.len), report.directory.data);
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
                      report.record_version ? report.record_version : "?", kBootCheckVersion);
        sink(note);
    } else if (report.mode_from_children && report.record_plugin != report.mode_plugin) {
        std::snprintf(note, sizeof note, "the boot-check record asks for %s mode from the next pass",
                      mode_name(report.record_plugin));
        sink(note);
    }
}

void print_supervisor_line(const Report& report) {
    char a[48];
    char b[kTimeTextBufSize];
    Line& line = g_line;
    line.add(report.program_name);
    if (report.run_file_bytes < 0) {
        line.add(": not running, no run file %s", report.run_file);
        return line.put();
    }
    if (report.running == Running::kYes) {
        line.add(": running, pid %d", report.pid);
        if (report.up_seconds >= 0) {
            line.add(", up %s (since %s)", duration(report.up_seconds, a, sizeof a), exit_time_text(report.since, b));
        }
        line.add(", directory ");
    } else {
        line.add(report.running == Running::kNo ? ": not running; last run: directory " : ": running state unknown, directory ");
    }
    if (report.directory.len > 0) {
        line.add(report.directory);
    } else {
        line.add("unknown");
    }
    line.add(", %s mode", mode_name(report.mode_plugin));
    if (report.mode_plugin == 1 && report.record_version) line.add(" (record version %s)", report.record_version);
    const PluginFallback& fallback = report.table.plugin_fallback;
    if (report.config_read && fallback.failures > 0) {
        line.add(", plugin fallback after %d failed run%s shorter than %d s", fallback.failures,
                 fallback.failures == 1 ? "" : "s", fallback.healthy_after);
    }
    if (report.running == Running::kYes) {
        line.add(", debug %s", report.debug == 1 ? "on" : report.debug == 0 ? "off" : "unknown");
    }
    line.add(", %d exit line%s", report.exit_lines, report.exit_lines == 1 ? "" : "s");
    line.put();
}

void print_program_line(const Report& report, const ProgramStatus& program) {
    char a[48];
    char b[kTimeTextBufSize];
    char path[kDataPathBufSize];
    Line& line = g_line;
    line.add("  %s: ", program.name);
    if (program.up) {
        line.add("up, pid %d", program.pid);
        if (program.up_seconds >= 0) {
            line.add(", up %s (since %s)", duration(program.up_seconds, a, sizeof a), exit_time_text(program.since, b));
        }
        program_path(program.name, program.plugin ? 1 : 0, path);
        line.add(", started as %s", path);
        if (program.restart_code != 0) line.add(" -r %d", program.restart_code);
    } else if (program.unreaped) {
        const char* sleeping = sleeping_before(report);
        line.add("ended, not yet reaped");
        if (sleeping) line.add(": the supervisor is sleeping before %s's restart", sleeping);
    } else if (report.running == Running::kNo) {
        line.add("not running");
    } else if (report.running == Running::kUnknown) {
        line.add("state unknown");
    } else if (program.has_last && program.last.when >= 0) {
        line.add("down since %.24s (%s)", program.last.line.data,
                 duration(now_seconds(report) - program.last.when, a, sizeof a));
    } else {
        line.add("down");
    }
    line.add(", %d ending%s", program.endings, program.endings == 1 ? "" : "s");
    if (program.has_last) {
        line.add(", last ");
        line.add(program.last.line);
    }
    const Restart restart = restart_after(report, program);
    if (restart.kind == Restart::kNewPass) {
        line.add(", waiting for a new pass");
    } else if (restart.kind == Restart::kDelay) {
        const long long due_in = static_cast<long long>(program.last.when) + restart.delay - now_seconds(report);
        line.add(due_in >= 0 ? ", restart due in %s at %s" : ", restart due %s ago at %s",
                 duration(due_in < 0 ? -due_in : due_in, a, sizeof a), exit_time_text(program.last.when + restart.delay, b));
        const bool segv = is_segv_ending(program.last.code, program.last.exited_normally);
        line.add(" (estimate: %d s %s%s)", restart.delay, segv ? "SIGSEGV back-off" : "delay",
                 restart.fallback_possible ? "; a plugin fallback may replace it" : "");
    }
    line.put();
}

void add_ending(cJSON* object, const Ending& last) {
    cJSON* ending = cJSON_AddObjectToObject(object, "last_ending");
    add_text(ending, "time", last.line.data, kTimeTextLen);
    cJSON_AddNumberToObject(ending, last.exited_normally == 1 ? "exit_code" : "signal", last.code);
    add_text(ending, "line", last.line);
}

cJSON* program_object(const Report& report, const ProgramStatus& program) {
    char buf[kTimeTextBufSize];
    char path[kDataPathBufSize];
    cJSON* object = cJSON_CreateObject();
    add_text(object, "name", program.name);
    cJSON_AddBoolToObject(object, "up", program.up);
    if (program.up || program.unreaped) cJSON_AddNumberToObject(object, "pid", program.pid);
    if (program.up) {
        if (program.up_seconds >= 0) {
            cJSON_AddNumberToObject(object, "up_seconds", static_cast<double>(program.up_seconds));
            add_text(object, "since", exit_time_text(program.since, buf));
        }
        program_path(program.name, program.plugin ? 1 : 0, path);
        add_text(object, "started_as", path);
        if (program.restart_code != 0) cJSON_AddNumberToObject(object, "restart_code", program.restart_code);
    } else if (program.unreaped) {
        cJSON_AddBoolToObject(object, "reaped", false);
    } else if (report.running == Running::kYes && program.has_last && program.last.when >= 0) {
        add_text(object, "down_since", program.last.line.data, kTimeTextLen);
        cJSON_AddNumberToObject(object, "down_seconds", static_cast<double>(now_seconds(report) - program.last.when));
    }
    cJSON_AddNumberToObject(object, "endings", program.endings);
    if (program.has_last) add_ending(object, program.last);
    const Restart restart = restart_after(report, program);
    if (restart.kind == Restart::kNewPass) {
        cJSON_AddBoolToObject(object, "waiting_for_new_pass", true);
    } else if (restart.kind == Restart::kDelay) {
        cJSON_AddNumberToObject(object, "restart_delay", restart.delay);
        cJSON_AddNumberToObject(object, "restart_due_seconds",
                                static_cast<double>(program.last.when + restart.delay - now_seconds(report)));
        add_text(object, "restart_due", exit_time_text(program.last.when + restart.delay, buf));
        cJSON_AddBoolToObject(object, "restart_estimate", true);
        if (restart.fallback_possible) cJSON_AddBoolToObject(object, "fallback_possible", true);
    }
    return object;
}

cJSON* supervisor_object(const Report& report) {
    char buf[kTimeTextBufSize];
    cJSON* object = cJSON_CreateObject();
    if (report.running != Running::kUnknown) cJSON_AddBoolToObject(object, "running", report.running == Running::kYes);
    add_text(object, "name", report.program_name);
    if (report.running == Running::kYes) {
        cJSON_AddNumberToObject(object, "pid", report.pid);
        if (report.up_seconds >= 0) {
            cJSON_AddNumberToObject(object, "up_seconds", static_cast<double>(report.up_seconds));
            add_text(object, "since", exit_time_text(report.since, buf));
        }
    }
    if (report.directory.len > 0) add_text(object, "directory", report.directory);
    cJSON_AddStringToObject(object, "mode", mode_name(report.mode_plugin));
    if (report.record_version) add_text(object, "record_version", report.record_version);
    const PluginFallback& fallback = report.table.plugin_fallback;
    if (report.config_read && fallback.failures > 0) {
        cJSON* setting = cJSON_AddObjectToObject(object, "plugin_fallback");
        cJSON_AddNumberToObject(setting, "failures", fallback.failures);
        cJSON_AddNumberToObject(setting, "healthy_after", fallback.healthy_after);
    }
    if (report.running == Running::kYes && report.debug >= 0) cJSON_AddBoolToObject(object, "debug", report.debug == 1);
    add_text(object, "run_file", report.run_file);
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
    for_each_note(
        report,
        [](const char* note, void*) {
            g_line.add("  note: %s", note);
            g_line.put();
        },
        nullptr);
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
    for_each_note(
        report,
        [](const char* note, void* array) {
            cJSON_AddItemToArray(static_cast<cJSON*>(array), json_text(note, std::strlen(note)));
        },
        notes);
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
