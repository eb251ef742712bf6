// SPDX-License-Identifier: MIT
// The report as text (one line for the supervisor, one per program, then
// notes) or as one JSON object. Both are written by the same code, straight
// to stdout: each fact is given once, with its JSON member and the words that
// the text puts around it, so the two cannot say different things. The JSON
// member names are an interface (see the manual page); the layout is cJSON's
// (a member or an element a line, indented by tabs, "name":<tab>value), but
// no cJSON tree is built for it.
//
// Texts from files (the directory, program names, exit lines, the record's
// version) may hold any bytes. The text shows control characters (C0, DEL,
// C1) and bytes that are not UTF-8 as \xNN, so that nothing from a file
// reaches a terminal as a command; the JSON puts U+FFFD in place of each byte
// that is not UTF-8, so that strict parsers accept it, and escapes control
// characters, quotes and backslashes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files/boot_record.h"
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

// The output being written: JSON or text, and for JSON how deep the open
// objects and arrays nest and whether the innermost one has a member yet.
bool g_json;
constexpr char kTabs[] = "\t\t\t\t\t\t\t\t";  // deeper than the report nests
int g_depth;
bool g_first;
bool g_notes_open;

// `len` bytes of `text` made safe: for the terminal, control characters and
// bytes that are not UTF-8 become \xNN; in a JSON string, bytes that are not
// UTF-8 become U+FFFD and control characters, quotes and backslashes are
// escaped.
void put_safe(const char* text, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (len > 0) {
        unsigned point = 0;
        std::size_t n = utf8_sequence(p, len, &point);
        const bool control = point < 0x20 || (point >= 0x7f && point < 0xa0);
        if (g_json && n == 0) {
            std::printf("\xef\xbf\xbd");
            n = 1;
        } else if (g_json && (point < 0x20 || point == '"' || point == '\\')) {
            std::printf(point < 0x20 ? "\\u%04x" : "\\%c", point);
        } else if (n > 0 && (g_json || !control)) {
            std::printf("%.*s", static_cast<int>(n), p);
        } else {
            if (n == 0) n = 1;
            for (std::size_t i = 0; i < n; ++i) std::printf("\\x%02x", p[i]);
        }
        p += n;
        len -= n;
    }
}

// Starts a JSON member, or an array's element when `member` is null: the
// separator, a new line and the indentation.
void json_key(const char* member) {
    std::printf(g_first ? "\n%.*s" : ",\n%.*s", g_depth, kTabs);
    g_first = false;
    if (member) std::printf("\"%s\":\t", member);
}

void json_string(const char* data, std::size_t len) {
    std::printf("\"");
    put_safe(data, len);
    std::printf("\"");
}

// A JSON object or array (`bracket`) as a member; nothing in the text.
void json_open(const char* member, char bracket) {
    if (!g_json) return;
    json_key(member);
    std::printf("%c", bracket);
    ++g_depth;
    g_first = true;
}

void json_close(char bracket) {
    if (!g_json) return;
    --g_depth;
    // An empty one closes where it opened, as cJSON writes it.
    if (!g_first) std::printf("\n%.*s", g_depth, kTabs);
    std::printf("%c", bracket);
    g_first = false;
}

// Ends the text's line.
void end_line() {
    if (!g_json) std::printf("\n");
}

// Words of the text alone.
void words(const char* text) {
    if (!g_json) std::printf("%s", text);
}

// A JSON member alone.
void flag(const char* member, bool value) {
    if (!g_json) return;
    json_key(member);
    std::printf("%s", value ? "true" : "false");
}

// A number: the member (none when null), and the text's words around it
// (none when null), "%ld" where the number stands and, where the words
// count it, "%s" for the plural's "s".
void number(const char* member, long value, const char* form) {
    if (g_json && member) {
        json_key(member);
        std::printf("%ld", value);
    }
    if (!g_json && form) std::printf(form, value, value == 1 ? "" : "s");
}

// A text, "%s" in the form where it stands (the form's only conversion).
void text(const char* member, const char* data, std::size_t len, const char* form) {
    if (g_json && member) {
        json_key(member);
        json_string(data, len);
    }
    if (g_json || !form) return;
    const char* hole = std::strchr(form, '%');
    std::printf("%.*s", static_cast<int>(hole - form), form);
    put_safe(data, len);
    std::printf("%s", hole + 2);
}

void text(const char* member, const char* data, const char* form) { text(member, data, std::strlen(data), form); }

void time_text(const char* member, std::time_t when, const char* form) {
    char buf[kTimeTextBufSize];
    text(member, exit_time_text(when, buf), form);
}

// A span of seconds: a number in JSON, "3d 04:12:55" in the text ("%s" in
// the form), signed (a time stamp ahead of the clock), or as its size where
// the words say the direction.
void seconds(const char* member, long value, const char* form, bool as_size = false) {
    number(member, value, nullptr);
    if (g_json || !form) return;
    const char* sign = value < 0 && !as_size ? "-" : "";
    const unsigned long size = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lud %02lu:%02lu:%02lu", sign, size / 86400, size / 3600 % 24, size / 60 % 60,
                  size % 60);
    text(nullptr, buf, form);
}

// A note: a line of the text, an element of the JSON's "notes" (which is
// there only when there are notes).
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
    char buf[kPathBufSize + 160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (!g_json) {
        words("  note: ");
        put_safe(buf, std::strlen(buf));
        return end_line();
    }
    if (!g_notes_open) json_open("notes", '[');
    g_notes_open = true;
    json_key(nullptr);
    json_string(buf, std::strlen(buf));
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
    if (report.running == Running::kUnknown) {
        if (report.unseen == Unseen::kNoLockTable) {
            note("no /proc/locks to read: running state unknown");
        } else if (report.unseen == Unseen::kOtherNamespace) {
            note("no holder of the run file's lock is visible, and this pid namespace may hide one: running state "
                 "unknown");
        } else {
            note("the run file's lock is held by pid %d, which cannot be read: running state unknown", report.pid);
        }
    }
    if (report.run_file_bytes >= 0 && report.directory.len == 0) {
        note("the run file names no program directory: programs unknown");
    } else if (report.directory.len > 0 && !report.config_read) {
        note("no readable config in %.*s: programs unknown", static_cast<int>(report.directory.len),
             report.directory.data);
    }
    if (report.lines_skipped > 0) {
        note("%d line%s of the run file skipped (cut short or garbled)", report.lines_skipped,
             report.lines_skipped == 1 ? "" : "s");
    }
    if (report.run_file_cut) note("the run file is larger than %ld bytes: only those were read", kRunFileCap);
    if (report.maybe_compacted) {
        note("the run file may have been compacted at 64 KiB: endings are counted in the lines left");
    }
    if (report.record_stale) {
        note("boot-check record version %s is older than %s: the next pass removes it",
             report.record_version ? report.record_version : "?", kBootCheckVersion);
    } else if (report.mode_from_children && report.record_plugin != report.mode_plugin) {
        note("the boot-check record asks for %s mode from the next pass", mode_name(report.record_plugin));
    }
}

void supervisor_out(const Report& report) {
    if (report.running != Running::kUnknown) flag("running", report.running == Running::kYes);
    text("name", report.program_name.data, report.program_name.len, "%s");
    if (report.run_file_bytes < 0) {
        text("run_file", report.run_file, ": not running, no run file %s");
        return end_line();
    }
    if (report.running == Running::kYes) {
        number("pid", report.pid, ": running, pid %ld");
        if (report.up_seconds >= 0) {
            seconds("up_seconds", report.up_seconds, ", up %s");
            time_text("since", report.since, " (since %s)");
        }
        words(", directory ");
    } else {
        words(report.running == Running::kNo ? ": not running; last run: directory " : ": running state unknown, directory ");
    }
    if (report.directory.len > 0) {
        text("directory", report.directory.data, report.directory.len, "%s");
    } else {
        words("unknown");
    }
    text("mode", mode_name(report.mode_plugin), ", %s mode");
    if (report.record_version) {
        text("record_version", report.record_version, report.mode_plugin == 1 ? " (record version %s)" : nullptr);
    }
    const PluginFallback& fallback = report.table.plugin_fallback;
    if (report.config_read && fallback.failures > 0) {
        json_open("plugin_fallback", '{');
        number("failures", fallback.failures, ", plugin fallback after %ld failed run%s");
        number("healthy_after", fallback.healthy_after, " shorter than %ld s");
        json_close('}');
    }
    if (report.running == Running::kYes) {
        if (report.debug >= 0) flag("debug", report.debug == 1);
        words(report.debug == 1 ? ", debug on" : report.debug == 0 ? ", debug off" : ", debug unknown");
    }
    text("run_file", report.run_file, nullptr);
    number("run_file_bytes", report.run_file_bytes, nullptr);
    number("exit_lines", report.exit_lines, ", %ld exit line%s");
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
    time_text("restart_due", due, " at %s");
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
    text("name", program.name, "  %s: ");
    flag("up", program.up);
    if (program.up || program.unreaped) number("pid", program.pid, program.up ? "up, pid %ld" : nullptr);
    if (program.up) {
        if (program.up_seconds >= 0) {
            seconds("up_seconds", program.up_seconds, ", up %s");
            time_text("since", program.since, " (since %s)");
        }
        char path[kDataPathBufSize];
        program_path(program.name, program.plugin ? 1 : 0, path);
        text("started_as", path, ", started as %s");
        if (program.restart_code != 0) number("restart_code", program.restart_code, " -r %ld");
    } else if (program.unreaped) {
        flag("reaped", false);
        words("ended, not yet reaped");
        const char* sleeping = sleeping_before(report);
        if (sleeping) text(nullptr, sleeping, ": the supervisor is sleeping before %s's restart");
    } else if (report.running != Running::kYes) {
        words(report.running == Running::kNo ? "not running" : "state unknown");
    } else if (program.has_last && program.last.when >= 0) {
        text("down_since", program.last.line.data, kTimeTextLen, "down since %s");
        seconds("down_seconds", now_seconds(report) - static_cast<long>(program.last.when), " (%s)");
    } else {
        words("down");
    }
    number("endings", program.endings, ", %ld ending%s");
    if (program.watchdog_seconds > 0) {
        json_open("watchdog", '{');
        number("seconds", program.watchdog_seconds, ", watchdog %ld s");
        json_close('}');
    }
    if (program.has_last) {
        const Ending& last = program.last;
        json_open("last_ending", '{');
        text("time", last.line.data, kTimeTextLen, nullptr);
        number(last.exited_normally == 1 ? "exit_code" : "signal", last.code, nullptr);
        text("line", last.line.data, last.line.len, ", last %s");
        json_close('}');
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
    return std::ferror(stdout) ? -1 : 0;
}

int print_json(const Report& report) {
    g_json = true;
    g_depth = 1;
    g_first = true;
    g_notes_open = false;
    std::printf("{");
    json_open("supervisor", '{');
    supervisor_out(report);
    json_close('}');
    json_open("programs", '[');
    for (int i = 0; i < report.program_count; ++i) {
        json_open(nullptr, '{');
        program_out(report, report.programs[i]);
        json_close('}');
    }
    json_close(']');
    notes(report);
    if (g_notes_open) json_close(']');
    json_close('}');
    std::printf("\n");
    return std::ferror(stdout) ? -1 : 0;
}

}  // namespace kestal::status
