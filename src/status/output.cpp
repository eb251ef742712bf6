// SPDX-License-Identifier: MIT
// The report as text (one line for the supervisor, one per program, then
// notes), as one JSON object, or in Prometheus's text format. Text and JSON
// are written by the same code, straight to stdout: each fact is given once,
// with its JSON member and the words that the text puts around it, so the two
// cannot say different things. The JSON member names are an interface (see
// the manual page); the layout is cJSON's, but no cJSON tree is built for it.
//
// Texts from files may hold any bytes. The text shows control characters
// and bytes that are not UTF-8 as \xNN, so that nothing from a file reaches
// a terminal as a command; JSON and Prometheus put U+FFFD in place of each
// byte that is not UTF-8, so that strict parsers accept them.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files/boot_record.h"
#include "files/run_file.h"
#include "status/report.h"
#include "supervisor/cycle.h"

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

void time_text(const char* member, double when, const char* form) {
    char buf[kTimeTextBufSize];
    text(member, exit_time_text(static_cast<std::time_t>(when), buf), form);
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

const cJSON* member(const cJSON* object, const char* name) { return cJSON_GetObjectItemCaseSensitive(object, name); }

bool is_plugin(const cJSON* state) {
    const char* mode = state_text(state, "mode");
    return mode && std::strcmp(mode, "plugin") == 0;
}

// Seconds from now to a monotonic moment of the state file (negative: past).
long from_now(const Report& report, const cJSON* object, const char* name) {
    return static_cast<long>(state_number(object, name) - report.now_mono);
}

void notes(const Report& report) {
    static const char* const kUnseen[] = {
        nullptr,
        "no /proc/locks to read: running state unknown",
        "no holder of the run file's lock is visible, and this pid namespace may hide one: running state unknown",
        "the supervisor runs, but its state file %s is missing: state unknown",
        "the supervisor runs, but its state file %s is unreadable or another process's: state unknown",
        "the supervisor runs, but its state file %s is older than its start: state unknown",
    };
    if (report.unseen != Unseen::kNone) note(kUnseen[static_cast<int>(report.unseen)], report.state_file);
    if (report.lines_skipped > 0) {
        note("%d line%s of the run file skipped (cut short or garbled)", report.lines_skipped,
             report.lines_skipped == 1 ? "" : "s");
    }
    if (report.record_stale) {
        note("boot-check record version %s is older than %s: the next pass removes it",
             report.record_version ? report.record_version : "?", kBootCheckVersion);
    } else if (report.state && report.running == Running::kYes &&
               report.record_plugin != (is_plugin(report.state.get()) ? 1 : 0)) {
        note("the boot-check record asks for %s mode from the next pass", mode_name(report.record_plugin));
    }
}

// What the state file says of the supervisor: its pid and start, its pass,
// the plugin trial, the back-off, the sleep.
void state_out(const Report& report, const cJSON* state) {
    const bool running = report.running == Running::kYes;
    // Where the state file's pids are another namespace's, the holder's own.
    const long pid = running && !report.same_pids ? report.holder : static_cast<long>(state_number(state, "pid"));
    number("pid", pid, running ? ": running, pid %ld" : ": not running; last run: pid %ld");
    const long up = static_cast<long>(report.now_mono - state_number(state, "started_mono"));
    if (running) seconds("up_seconds", up, ", up %s");
    time_text("since", running ? report.now - up : state_number(state, "started"), running ? " (since %s)" : ", started %s");
    if (report.directory.len > 0) text("directory", report.directory.data, report.directory.len, ", directory %s");
    const char* mode = state_text(state, "mode");
    text("mode", mode ? mode : "normal", ", %s mode");
    number("pass", static_cast<long>(state_number(state, "pass")), ", pass %ld");
    if (report.record_version) text("record_version", report.record_version, nullptr);
    if (const cJSON* fallback = member(state, "plugin_fallback")) {
        json_open("plugin_fallback", '{');
        const long failures = static_cast<long>(state_number(fallback, "failures"));
        number("failures", failures, ", plugin fallback after %ld failed run%s");
        number("healthy_after", static_cast<long>(state_number(fallback, "healthy_after")), " shorter than %ld s");
        const long failed = static_cast<long>(state_number(fallback, "failed_runs"));
        number("failed_runs", failed, mode && std::strcmp(mode, "plugin") == 0 ? ", plugin trial: %ld" : nullptr);
        if (mode && std::strcmp(mode, "plugin") == 0) number(nullptr, failures, " of %ld failed run%s");
        json_close('}');
    }
    const long fallbacks = static_cast<long>(state_number(state, "fallbacks"));
    number("fallbacks", fallbacks, fallbacks > 0 ? ", %ld fallback%s" : nullptr);
    const long segv = static_cast<long>(state_number(state, "segv_restarts"));
    number("segv_restarts", segv, segv > 0 ? ", %ld SIGSEGV restart%s" : nullptr);
    if (segv > 0) number(nullptr, static_cast<long>(state_number(state, "next_segv_backoff")), " (next back-off %ld s)");
    if (const char* sleeping = state_text(state, "sleeping_for")) text("sleeping_for", sleeping, ", sleeping before %s's restart");
    const bool debug = cJSON_IsTrue(member(state, "debug"));
    flag("debug", debug);
    words(debug ? ", debug on" : ", debug off");
}

void supervisor_out(const Report& report) {
    if (report.running != Running::kUnknown) flag("running", report.running == Running::kYes);
    text("name", report.program_name.data, report.program_name.len, "%s");
    if (report.run_file_bytes < 0) {
        text("run_file", report.run_file, ": not running, no run file %s");
        return end_line();
    }
    if (report.state) {
        state_out(report, report.state.get());
    } else {
        if (report.holder > 0) number("pid", report.holder, ": running, pid %ld");
        words(report.running == Running::kNo ? ": not running" : report.holder > 0 ? ", state unknown" : ": running state unknown");
        if (report.directory.len > 0) text("directory", report.directory.data, report.directory.len, ", directory %s");
    }
    text("state_file", report.state_file, nullptr);
    text("run_file", report.run_file, nullptr);
    number("run_file_bytes", report.run_file_bytes, nullptr);
    number("exit_lines", report.exit_lines, ", %ld exit line%s");
    number("lines_skipped", report.lines_skipped, nullptr);
    flag("maybe_compacted", report.run_file_bytes >= kRunFileKept);
    end_line();
}

// A program that is down: the restart the supervisor sleeps before, exactly,
// or the new pass it waits for.
void restart_out(const Report& report, const cJSON* row) {
    if (!member(row, "restart_due_mono")) {
        if (report.running == Running::kYes) flag("waiting_for_new_pass", true);
        if (report.running == Running::kYes) words(", waiting for a new pass");
        return;
    }
    const long delay = static_cast<long>(state_number(row, "restart_delay"));
    const long due_in = from_now(report, row, "restart_due_mono");
    number("restart_delay", delay, nullptr);
    seconds("restart_due_seconds", due_in, due_in >= 0 ? ", restart due in %s" : ", restart due %s ago", true);
    time_text("restart_due", report.now + state_number(row, "restart_due_mono") - report.now_mono, " at %s");
    flag("restart_estimate", false);
    number(nullptr, delay, delay == kRestartDelaySeconds ? " (%ld s delay)" : " (%ld s SIGSEGV back-off)");
}

// A program that ended while the supervisor sleeps before another's
// restart: its ending is handled once the sleep is over, and it is restarted
// after its own delay, exactly as the supervisor will decide it then.
void waiting_out(const Report& report, const Program& program) {
    const cJSON* state = report.state.get();
    const cJSON* sleeping = nullptr;
    for (int i = 0; i < report.program_count; ++i) {
        if (member(report.programs[i].json, "restart_due_mono")) sleeping = report.programs[i].json;
    }
    const int status = program.wait_status;
    if (!sleeping || status < 0) return;
    const int code = (status & 0x7f) == 0 ? (status >> 8) & 0xff : status & 0x7f;
    const int exited = (status & 0x7f) == 0 ? 1 : 0;
    const cJSON* fallback = member(state, "plugin_fallback");
    const PluginFallback setting{static_cast<int>(state_number(fallback, "failures")),
                                 static_cast<int>(state_number(fallback, "healthy_after"))};
    const double reaped = state_number(sleeping, "restart_due_mono");
    const long long ran_ms = static_cast<long long>((reaped - state_number(program.json, "started_mono")) * 1000);
    const int failed = count_plugin_run(setting, is_plugin(state) ? 1 : 0,
                                        static_cast<int>(state_number(fallback, "failed_runs")), ran_ms);
    if (protocol_action(code, exited) != EndingAction::kRestartProgram || plugin_fallback_due(setting, failed)) {
        flag("waiting_for_new_pass", true);
        return words(", then a new pass");
    }
    const long delay = is_segv_ending(code, exited) ? static_cast<long>(state_number(state, "next_segv_backoff"))
                                                    : kRestartDelaySeconds;
    const double due = reaped + static_cast<double>(delay) - report.now_mono;
    number("restart_delay", delay, nullptr);
    seconds("restart_due_seconds", static_cast<long>(due), ", restart due in %s", true);
    time_text("restart_due", report.now + due, " at %s");
    flag("restart_estimate", false);
    number(nullptr, delay, delay == kRestartDelaySeconds ? " (%ld s delay" : " (%ld s SIGSEGV back-off");
    words(" after that sleep)");
}

void program_out(const Report& report, const Program& program) {
    const cJSON* row = program.json;
    const bool running = report.running == Running::kYes;
    const bool up = running && program.pid > 0 && !program.unreaped;
    text("name", program.name, "  %s: ");
    flag("up", up);
    if ((up || (running && program.unreaped)) && report.same_pids) number("pid", program.pid, up ? "up, pid %ld" : nullptr);
    if (up && !report.same_pids) words("up");
    if (up) {
        const long age = -from_now(report, row, "started_mono");
        seconds("up_seconds", age, ", up %s");
        time_text("since", report.now - static_cast<double>(age), " (since %s)");
        const char* path = state_text(row, "path");
        text("started_as", path ? path : program.name, ", started as %s");
        const long code = static_cast<long>(state_number(row, "restart_code"));
        if (code != 0) number("restart_code", code, " -r %ld");
    } else if (running && program.unreaped) {
        flag("reaped", false);
        words("ended, not yet reaped");
        if (const char* sleeping = state_text(report.state.get(), "sleeping_for")) {
            text(nullptr, sleeping, ": the supervisor is sleeping before %s's restart");
        }
    } else if (!running) {
        words("not running");
    }
    const cJSON* last = member(row, "last_ending");
    const char* line = state_text(last, "line");
    if (running && !up && !program.unreaped && line && std::strlen(line) >= kTimeTextLen) {
        text("down_since", line, kTimeTextLen, "down since %s");
        seconds("down_seconds", -from_now(report, last, "ended_mono"), " (%s)");
    }
    number("endings", static_cast<long>(state_number(row, "endings")), ", %ld ending%s");
    if (const cJSON* watchdog = member(row, "watchdog")) {
        json_open("watchdog", '{');
        number("seconds", static_cast<long>(state_number(watchdog, "seconds")), ", watchdog %ld s");
        if (member(watchdog, "last_ping_mono")) seconds("last_ping_seconds", -from_now(report, watchdog, "last_ping_mono"), ", last ping %s ago");
        json_close('}');
    }
    if (last && line) {
        json_open("last_ending", '{');
        if (std::strlen(line) >= kTimeTextLen) text("time", line, kTimeTextLen, nullptr);
        const bool exited = member(last, "exit_code") != nullptr;
        number(exited ? "exit_code" : "signal", static_cast<long>(state_number(last, exited ? "exit_code" : "signal")), nullptr);
        text("line", line, ", last %s");
        json_close('}');
    }
    if (running && program.pid <= 0) restart_out(report, row);
    if (running && program.unreaped) waiting_out(report, program);
    end_line();
}

// A Prometheus label value: valid UTF-8 as it is, but for a backslash, a
// quote and a line end escaped; any other byte or control character U+FFFD.
void label(const char* name, const char* value, std::size_t left) {
    std::printf("%s=\"", name);
    for (const auto* p = reinterpret_cast<const unsigned char*>(value); left > 0;) {
        unsigned point = 0;
        std::size_t n = utf8_sequence(p, left, &point);
        if (point == '\\' || point == '"' || point == '\n') {
            std::printf("\\%c", point == '\n' ? 'n' : static_cast<char>(point));
        } else if (n == 0 || point < 0x20 || point == 0x7f) {
            std::printf("\xef\xbf\xbd");
        } else {
            std::printf("%.*s", static_cast<int>(n), p);
        }
        n = n == 0 ? 1 : n;
        p += n;
        left -= n;
    }
    std::printf("\"");
}

// One sample, with its HELP and TYPE lines before the first of its name.
void sample(const char* name, const char* type, const char* help, const Report& report, const char* program,
            double value) {
    static const char* last_name = nullptr;
    if (last_name != name) std::printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    last_name = name;
    std::printf("%s{", name);
    label("supervisor", report.program_name.data, report.program_name.len);
    if (program) {
        std::printf(",");
        label("program", program, std::strlen(program));
    }
    std::printf("} %.15g\n", value);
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

int print_prometheus(const Report& report) {
    const cJSON* state = report.state.get();
    const bool running = report.running == Running::kYes;
    if (report.running != Running::kUnknown) {
        sample("kestal_supervisor_up", "gauge", "Whether the supervisor runs.", report, nullptr, running ? 1 : 0);
    }
    sample("kestal_supervisor_state_known", "gauge", "Whether its state file is the running supervisor's (or the last run's).",
           report, nullptr, state ? 1 : 0);
    if (!state) return std::ferror(stdout) ? -1 : 0;
    const char* mode = state_text(state, "mode");
    sample("kestal_supervisor_plugin_mode", "gauge", "1 in plugin mode, 0 in normal mode.", report, nullptr,
           mode && std::strcmp(mode, "plugin") == 0 ? 1 : 0);
    sample("kestal_supervisor_start_time_seconds", "gauge", "When the supervisor started, in seconds since the epoch.",
           report, nullptr, report.now - (report.now_mono - state_number(state, "started_mono")));
    sample("kestal_supervisor_segv_restarts_total", "counter", "Restarts after a SIGSEGV, all programs together.", report,
           nullptr, state_number(state, "segv_restarts"));
    sample("kestal_supervisor_plugin_failed_runs", "gauge", "Failed runs in a row of the plugin trial.", report, nullptr,
           state_number(member(state, "plugin_fallback"), "failed_runs"));
    sample("kestal_supervisor_plugin_fallbacks_total", "counter", "Fallbacks from plugin to normal mode.", report, nullptr,
           state_number(state, "fallbacks"));
    const char* const kHelp[] = {"Whether the program is up.", "How often the program ended.",
                                 "Exit code of its last ending, when it exited.",
                                 "Signal of its last ending, when a signal killed it.",
                                 "SIGABRTs for pings the program missed."};
    for (int i = 0; i < report.program_count; ++i) {
        const Program& p = report.programs[i];
        sample("kestal_program_up", "gauge", kHelp[0], report, p.name, running && p.pid > 0 && !p.unreaped ? 1 : 0);
    }
    for (int i = 0; i < report.program_count; ++i) {
        sample("kestal_program_endings_total", "counter", kHelp[1], report, report.programs[i].name,
               state_number(report.programs[i].json, "endings"));
    }
    for (const char* code : {"exit_code", "signal"}) {
        for (int i = 0; i < report.program_count; ++i) {
            const cJSON* value = member(member(report.programs[i].json, "last_ending"), code);
            if (value) sample(code[0] == 'e' ? "kestal_program_last_exit_code" : "kestal_program_last_signal", "gauge",
                              kHelp[code[0] == 'e' ? 2 : 3], report, report.programs[i].name, value->valuedouble);
        }
    }
    for (int i = 0; i < report.program_count; ++i) {
        const cJSON* watchdog = member(report.programs[i].json, "watchdog");
        if (watchdog) sample("kestal_program_watchdog_misses_total", "counter", kHelp[4], report, report.programs[i].name,
                             state_number(watchdog, "misses"));
    }
    return std::ferror(stdout) ? -1 : 0;
}

}  // namespace kestal::status
