// SPDX-License-Identifier: MIT
// The report as text (one line for the supervisor, one per program, then
// notes) or as one JSON object. Both are written by the same code: each fact
// is given once, with its JSON member and the words that the text puts
// around it, so the two cannot say different things. The JSON member names
// are an interface (see the manual page).
//
// Texts from files (the directory, program names, exit lines, the record's
// version) may hold any bytes. The text shows control characters (C0, DEL,
// C1) and bytes that are not UTF-8 as \xNN, so that nothing from a file
// reaches a terminal as a command; the JSON puts U+FFFD in place of each byte
// that is not UTF-8, so that strict parsers accept it (cJSON escapes the
// control characters).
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
    std::size_t len = first < 0x80 ? 1 : (first & 0xe0) == 0xc0 ? 2 : (first & 0xf0) == 0xe0 ? 3 : (first & 0xf8) == 0xf0 ? 4 : 0;
    if (len == 0 || left < len) return 0;
    static constexpr unsigned kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    *point = first & (0x7f >> (len - 1));
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        *point = *point << 6 | (p[i] & 0x3f);
    }
    const bool surrogate = *point >= 0xd800 && *point <= 0xdfff;
    return *point < kLowest[len] || *point > 0x10ffff || surrogate ? 0 : len;
}

// `len` bytes of `text` made safe into `out` (room for 4 * len + 1): for the
// terminal, control characters and bytes that are not UTF-8 become \xNN; for
// JSON, bytes that are not UTF-8 become U+FFFD.
void make_safe(const char* text, std::size_t len, char* out, bool json) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (len > 0) {
        unsigned point = 0;
        std::size_t n = utf8_sequence(p, len, &point);
        const bool control = point < 0x20 || (point >= 0x7f && point < 0xa0);
        if (n > 0 && (json || !control)) {
            std::memcpy(out, p, n);
            out += n;
        } else if (json) {
            std::memcpy(out, "\xef\xbf\xbd", 3);
            out += 3;
            n = 1;
        } else {
            if (n == 0) n = 1;
            for (std::size_t i = 0; i < n; ++i) out += std::snprintf(out, 5, "\\x%02x", p[i]);
        }
        p += n;
        len -= n;
    }
    *out = '\0';
}

// The output being written: a JSON object to fill, or (null) a text line.
cJSON* g_object;
bool g_json;
cJSON* g_notes;
// A program's line holds its name, its path and its exit line.
char g_line[3 * kPathBufSize];
std::size_t g_line_len;
bool g_failed;  // memory ran out, or a write failed

void add_to_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void add_to_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::size_t room = sizeof g_line - g_line_len;
    const int n = std::vsnprintf(g_line + g_line_len, room, format, args);
    va_end(args);
    if (n > 0) g_line_len += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

// Ends the text line: written made safe.
void end_line() {
    if (g_json) return;
    MallocPtr<char> safe(static_cast<char*>(std::malloc(4 * g_line_len + 1)));
    if (safe) make_safe(g_line, g_line_len, safe.get(), false);
    if (!safe || std::puts(safe.get()) < 0) g_failed = true;
    g_line_len = 0;
}

// Words of the text alone.
void words(const char* text) {
    if (!g_json) add_to_line("%s", text);
}

// A JSON member alone.
void flag(const char* member, bool value) {
    if (g_json) cJSON_AddBoolToObject(g_object, member, value);
}

// A number: the member (none when null), and the text's words around it
// (none when null), "%ld" where the number stands.
void number(const char* member, long value, const char* form) {
    if (g_json && member) cJSON_AddNumberToObject(g_object, member, static_cast<double>(value));
    if (!g_json && form) add_to_line(form, value);
}

// `len` bytes of `data` as a JSON string, made safe.
cJSON* json_string(const char* data, std::size_t len) {
    MallocPtr<char> safe(static_cast<char*>(std::malloc(4 * len + 1)));
    if (!safe) return nullptr;
    make_safe(data, len, safe.get(), true);
    return cJSON_CreateString(safe.get());
}

// A text, "%.*s" in the form where it stands.
void text(const char* member, const char* data, std::size_t len, const char* form) {
    if (g_json && member) cJSON_AddItemToObject(g_object, member, json_string(data, len));
    if (!g_json && form) add_to_line(form, static_cast<int>(len), data);
}

void text(const char* member, const char* data, const char* form) { text(member, data, std::strlen(data), form); }

void time_text(const char* member, std::time_t when, const char* form) {
    char buf[kTimeTextBufSize];
    text(member, exit_time_text(when, buf), form);
}

// A span of seconds: a number in JSON, "3d 04:12:55" in the text ("%s" in
// the form), signed (a time stamp ahead of the clock), or as its size where
// the words say the direction.
void seconds(const char* member, long value, const char* form, bool as_size = false) __attribute__((format(printf, 3, 0)));
void seconds(const char* member, long value, const char* form, bool as_size) {
    number(member, value, nullptr);
    if (g_json || !form) return;
    const char* sign = value < 0 && !as_size ? "-" : "";
    const unsigned long size = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lud %02lu:%02lu:%02lu", sign, size / 86400, size / 3600 % 24, size / 60 % 60,
                  size % 60);
    add_to_line(form, buf);
}

void note(const char* text) {
    if (g_json) {
        cJSON_AddItemToArray(g_notes, json_string(text, std::strlen(text)));
    } else {
        add_to_line("  note: %s", text);
        end_line();
    }
}

const char* mode_name(int plugin) { return plugin == 1 ? "plugin" : "normal"; }

long now_seconds(const Report& report) { return static_cast<long>(report.now); }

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
void notes(const Report& report) {
    char buf[kPathBufSize + 160];
    if (report.running == Running::kUnknown) {
        if (report.unseen == Unseen::kNoLockTable) {
            note("no /proc/locks to read: running state unknown");
        } else if (report.unseen == Unseen::kOtherNamespace) {
            note("no holder of the run file's lock is visible, and this pid namespace may hide one: running state "
                 "unknown");
        } else {
            std::snprintf(buf, sizeof buf, "the run file's lock is held by pid %d, which cannot be read: running "
                          "state unknown", report.pid);
            note(buf);
        }
    }
    if (report.run_file_bytes >= 0 && report.directory.len == 0) {
        note("the run file names no program directory: programs unknown");
    } else if (report.directory.len > 0 && !report.config_read) {
        std::snprintf(buf, sizeof buf, "no readable config in %.*s: programs unknown",
                      static_cast<int>(report.directory.len), report.directory.data);
        note(buf);
    }
    if (report.lines_skipped > 0) {
        std::snprintf(buf, sizeof buf, "%d line%s of the run file skipped (cut short or garbled)",
                      report.lines_skipped, report.lines_skipped == 1 ? "" : "s");
        note(buf);
    }
    if (report.run_file_cut) {
        std::snprintf(buf, sizeof buf, "the run file is larger than %ld bytes: only those were read", kRunFileCap);
        note(buf);
    }
    if (report.maybe_compacted) {
        note("the run file may have been compacted at 64 KiB: endings are counted in the lines left");
    }
    if (report.record_stale) {
        std::snprintf(buf, sizeof buf, "boot-check record version %s is older than %s: the next pass removes it",
                      report.record_version ? report.record_version : "?", kBootCheckVersion);
        note(buf);
    } else if (report.mode_from_children && report.record_plugin != report.mode_plugin) {
        std::snprintf(buf, sizeof buf, "the boot-check record asks for %s mode from the next pass",
                      mode_name(report.record_plugin));
        note(buf);
    }
}

void supervisor_out(const Report& report) {
    if (report.running != Running::kUnknown) flag("running", report.running == Running::kYes);
    text("name", report.program_name.data, report.program_name.len, "%.*s");
    if (report.run_file_bytes < 0) {
        text("run_file", report.run_file, ": not running, no run file %.*s");
        return end_line();
    }
    if (report.running == Running::kYes) {
        number("pid", report.pid, ": running, pid %ld");
        if (report.up_seconds >= 0) {
            seconds("up_seconds", report.up_seconds, ", up %s");
            time_text("since", report.since, " (since %.*s)");
        }
        words(", directory ");
    } else {
        words(report.running == Running::kNo ? ": not running; last run: directory " : ": running state unknown, directory ");
    }
    if (report.directory.len > 0) {
        text("directory", report.directory.data, report.directory.len, "%.*s");
    } else {
        words("unknown");
    }
    text("mode", mode_name(report.mode_plugin), ", %.*s mode");
    if (report.record_version) {
        text("record_version", report.record_version, report.mode_plugin == 1 ? " (record version %.*s)" : nullptr);
    }
    const PluginFallback& fallback = report.table.plugin_fallback;
    if (report.config_read && fallback.failures > 0) {
        cJSON* const object = g_object;
        if (g_json) g_object = cJSON_AddObjectToObject(object, "plugin_fallback");
        number("failures", fallback.failures, ", plugin fallback after %ld failed run");
        words(fallback.failures == 1 ? "" : "s");
        number("healthy_after", fallback.healthy_after, " shorter than %ld s");
        g_object = object;
    }
    if (report.running == Running::kYes) {
        if (report.debug >= 0) flag("debug", report.debug == 1);
        words(report.debug == 1 ? ", debug on" : report.debug == 0 ? ", debug off" : ", debug unknown");
    }
    text("run_file", report.run_file, nullptr);
    number("run_file_bytes", report.run_file_bytes, nullptr);
    number("exit_lines", report.exit_lines, ", %ld exit line");
    words(report.exit_lines == 1 ? "" : "s");
    number("lines_skipped", report.lines_skipped, nullptr);
    flag("maybe_compacted", report.maybe_compacted);
    end_line();
}

void restart_out(const Report& report, const ProgramStatus& program) {
    const Restart restart = restart_after(report, program);
    if (restart.kind == Restart::kNewPass) {
        flag("waiting_for_new_pass", true);
        words(", waiting for a new pass");
    }
    if (restart.kind != Restart::kDelay) return;
    const std::time_t due = program.last.when + restart.delay;
    const long due_in = static_cast<long>(due) - now_seconds(report);
    number("restart_delay", restart.delay, nullptr);
    seconds("restart_due_seconds", due_in, due_in >= 0 ? ", restart due in %s" : ", restart due %s ago", true);
    time_text("restart_due", due, " at %.*s");
    flag("restart_estimate", true);
    number(nullptr, restart.delay, " (estimate: %ld s ");
    words(is_segv_ending(program.last.code, program.last.exited_normally) ? "SIGSEGV back-off" : "delay");
    if (restart.fallback_possible) {
        flag("fallback_possible", true);
        words("; a plugin fallback may replace it");
    }
    words(")");
}

void program_out(const Report& report, const ProgramStatus& program) {
    text("name", program.name, "  %.*s: ");
    flag("up", program.up);
    if (program.up || program.unreaped) number("pid", program.pid, program.up ? "up, pid %ld" : nullptr);
    if (program.up) {
        if (program.up_seconds >= 0) {
            seconds("up_seconds", program.up_seconds, ", up %s");
            time_text("since", program.since, " (since %.*s)");
        }
        char path[kDataPathBufSize];
        program_path(program.name, program.plugin ? 1 : 0, path);
        text("started_as", path, ", started as %.*s");
        if (program.restart_code != 0) number("restart_code", program.restart_code, " -r %ld");
    } else if (program.unreaped) {
        flag("reaped", false);
        words("ended, not yet reaped");
        const char* sleeping = sleeping_before(report);
        if (sleeping) text(nullptr, sleeping, ": the supervisor is sleeping before %.*s's restart");
    } else if (report.running != Running::kYes) {
        words(report.running == Running::kNo ? "not running" : "state unknown");
    } else if (program.has_last && program.last.when >= 0) {
        text("down_since", program.last.line.data, kTimeTextLen, "down since %.*s");
        seconds("down_seconds", now_seconds(report) - static_cast<long>(program.last.when), " (%s)");
    } else {
        words("down");
    }
    number("endings", program.endings, ", %ld ending");
    words(program.endings == 1 ? "" : "s");
    if (program.has_last) {
        const Ending& last = program.last;
        cJSON* const object = g_object;
        if (g_json) g_object = cJSON_AddObjectToObject(object, "last_ending");
        text("time", last.line.data, kTimeTextLen, nullptr);
        number(last.exited_normally == 1 ? "exit_code" : "signal", last.code, nullptr);
        text("line", last.line.data, last.line.len, ", last %.*s");
        g_object = object;
    }
    restart_out(report, program);
    end_line();
}

}  // namespace

int print_text(const Report& report) {
    g_json = false;
    supervisor_out(report);
    for (int i = 0; i < report.program_count; ++i) program_out(report, report.programs[i]);
    notes(report);
    return g_failed ? -1 : 0;
}

int print_json(const Report& report) {
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return -1;
    g_json = true;
    g_object = cJSON_AddObjectToObject(root.get(), "supervisor");
    supervisor_out(report);
    cJSON* programs = cJSON_AddArrayToObject(root.get(), "programs");
    for (int i = 0; i < report.program_count; ++i) {
        g_object = cJSON_CreateObject();
        cJSON_AddItemToArray(programs, g_object);
        program_out(report, report.programs[i]);
    }
    g_notes = cJSON_AddArrayToObject(root.get(), "notes");
    notes(report);
    if (cJSON_GetArraySize(g_notes) == 0) cJSON_DeleteItemFromObject(root.get(), "notes");
    MallocPtr<char> printed(cJSON_Print(root.get()));
    return printed && std::puts(printed.get()) >= 0 ? 0 : -1;
}

}  // namespace kestal::status
