// SPDX-License-Identifier: MIT
// The report as text (a line for the supervisor, one per program, notes), as
// JSON, or in Prometheus's text format. Text and JSON come from the same
// code: each fact is given once, with its JSON member and the words the text
// puts around it. The JSON members are an interface (see the manual page);
// the layout is cJSON's, without building a tree. Texts from files may hold
// any bytes: the text shows control characters and bytes that are not UTF-8
// as \xNN, so that nothing reaches a terminal as a command; JSON and
// Prometheus put U+FFFD for each byte that is not UTF-8.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/wait.h>

#include "files/boot_record.h"
#include "files/run_file.h"
#include "status/report.h"
#include "files/protocol.h"

namespace kestal::status {

namespace {

// The length of the valid UTF-8 sequence at `p` and its code point, or 0.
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

enum class Form { kText, kJson, kProm };
constexpr char kTabs[] = "\t\t\t\t\t\t\t\t";

// The output being written: its form and, in JSON, where it stands.
struct Writer {
    Form form;
    int depth = 1;            // how deep the open objects and arrays nest,
    bool first = true;        // whether the innermost one has no member yet,
    bool notes_open = false;  // and whether "notes" is open
};

// `len` bytes made safe for the output being written (see above); quotes,
// backslashes and line ends escaped in JSON and Prometheus strings.
void put_safe(Writer& out, std::string_view text) {
    std::size_t len = text.size();
    for (const auto* p = reinterpret_cast<const unsigned char*>(text.data()); len > 0;) {
        unsigned point = 0;
        std::size_t n = utf8_sequence(p, len, &point);
        const bool control = point < 0x20 || (point >= 0x7f && point < 0xa0);
        if (out.form != Form::kText && (n == 0 || (out.form == Form::kProm && control && point != '\n'))) {
            std::printf("\xef\xbf\xbd");
        } else if (out.form != Form::kText && (point < 0x20 || point == '"' || point == '\\')) {
            if (out.form == Form::kJson && point < 0x20) std::printf("\\u%04x", point);
            if (out.form == Form::kProm || point >= 0x20) std::printf("\\%c", point == '\n' ? 'n' : static_cast<char>(point));
        } else if (n > 0 && (out.form != Form::kText || !control)) {
            std::printf("%.*s", static_cast<int>(n), p);
        } else {
            for (std::size_t i = 0; i < (n ? n : 1); ++i) std::printf("\\x%02x", p[i]);
        }
        n = n ? n : 1;
        p += n;
        len -= n;
    }
}

// Starts a JSON member, or an array's element when `member` is null.
void json_key(Writer& out, const char* member) {
    std::printf(out.first ? "\n%.*s" : ",\n%.*s", out.depth, kTabs);
    out.first = false;
    if (member) std::printf("\"%s\":\t", member);
}

void json_open(Writer& out, const char* member, char bracket) {
    if (out.form != Form::kJson) return;
    json_key(out, member);
    std::printf("%c", bracket);
    ++out.depth;
    out.first = true;
}

void json_close(Writer& out, char bracket) {
    if (out.form != Form::kJson) return;
    --out.depth;
    if (!out.first) std::printf("\n%.*s", out.depth, kTabs);  // an empty one closes where it opened
    std::printf("%c", bracket);
    out.first = false;
}

void words(Writer& out, const char* text) {
    if (out.form == Form::kText) std::printf("%s", text);
}

void flag(Writer& out, const char* member, bool value) {
    if (out.form != Form::kJson) return;
    json_key(out, member);
    std::printf("%s", value ? "true" : "false");
}

// A number: its member (none when null) and the text's words around it
// ("%ld" for the number, then "%s" for a plural's "s"; none when null).
void number(Writer& out, const char* member, long value, const char* form) {
    if (out.form == Form::kJson && member) {
        json_key(out, member);
        std::printf("%ld", value);
    }
    if (out.form == Form::kText && form) std::printf(form, value, value == 1 ? "" : "s");
}

// A text, "%s" in the form where it stands.
void text(Writer& out, const char* member, std::string_view value, const char* form) {
    if (out.form == Form::kJson && member) {
        json_key(out, member);
        std::printf("\"");
        put_safe(out, value);
        std::printf("\"");
    }
    if (out.form != Form::kText || !form) return;
    const char* hole = std::strstr(form, "%s");
    std::printf("%.*s", static_cast<int>(hole - form), form);
    put_safe(out, value);
    std::printf("%s", hole + 2);
}

void time_text(Writer& out, const char* member, double when, const char* form) {
    char buf[kTimeTextBufSize];
    text(out, member, exit_time_text(to_whole<std::time_t>(when), buf), form);
}

// A span of seconds, cut to whole ones: a number in JSON, "3d 04:12:55" in
// the text, signed or, where the words say the direction, as its size.
void seconds(Writer& out, const char* member, double span, const char* form, bool as_size = false) {
    const long value = to_whole<long>(span);
    number(out, member, value, nullptr);
    if (out.form != Form::kText || !form) return;
    const unsigned long size = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lud %02lu:%02lu:%02lu", value < 0 && !as_size ? "-" : "", size / 86400,
                  size / 3600 % 24, size / 60 % 60, size % 60);
    text(out, nullptr, buf, form);
}

// A line of the text, an element of the JSON's "notes".
void note(Writer& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(Writer& out, const char* format, ...) {
    char buf[kPathBufSize + 160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (out.form == Form::kText) return text(out, nullptr, buf, "  note: %s\n");
    if (!out.notes_open) json_open(out, "notes", '[');
    out.notes_open = true;
    json_key(out, nullptr);
    std::printf("\"");
    put_safe(out, buf);
    std::printf("\"");
}

const cJSON* member(const cJSON* object, const char* name) { return cJSON_GetObjectItemCaseSensitive(object, name); }
long num(const cJSON* object, const char* name) { return to_whole<long>(state_number(object, name)); }
bool is_plugin(const cJSON* state) {
    const char* mode = state_text(state, "mode");
    return mode && std::strcmp(mode, "plugin") == 0;
}

void notes(Writer& out, const Report& report) {
    static const char* const kUnseen[] = {
        "", "no /proc/locks to read: running state unknown",
        "no holder of the run file's lock is visible, and this pid namespace may hide one: running state unknown",
        "missing", "unreadable or another process's", "older than its start"};
    const int unseen = static_cast<int>(report.unseen);
    if (unseen >= static_cast<int>(Unseen::kNoState)) {
        note(out, "the supervisor runs, but its state file %s is %s: state unknown", report.state_file, kUnseen[unseen]);
    } else if (unseen > 0) {
        note(out, "%s", kUnseen[unseen]);
    }
    if (report.lines_skipped > 0) {
        note(out, "%d line%s of the run file skipped (cut short or garbled)", report.lines_skipped,
             report.lines_skipped == 1 ? "" : "s");
    }
    if (report.record_stale) {
        note(out, "boot-check record version %s is older than %s: the next pass removes it",
             report.record_version ? report.record_version : "?", kBootCheckVersion);
    } else if (report.state && report.running == Running::kYes && report.record_plugin != is_plugin(report.state.get())) {
        note(out, "the boot-check record asks for %s mode from the next pass", report.record_plugin ? "plugin" : "normal");
    }
}

// The supervisor as its state file tells it.
void state_out(Writer& out, const Report& report, const cJSON* state) {
    const bool running = report.running == Running::kYes;
    // Where the state file's pids are another namespace's, the holder's own.
    number(out, "pid", running && !report.same_pids ? report.holder : num(state, "pid"),
           running ? ": running, pid %ld" : ": not running; last run: pid %ld");
    // The start on today's wall clock, from the exact monotonic age: whole
    // seconds of age would move it by one between two reports.
    const double up = report.now_mono - state_number(state, "started_mono");
    if (running) seconds(out, "up_seconds", up, ", up %s");
    time_text(out, "since", running ? report.now - up : state_number(state, "started"),
              running ? " (since %s)" : ", started %s");
    if (!report.directory.empty()) text(out, "directory", report.directory, ", directory %s");
    text(out, "mode", is_plugin(state) ? "plugin" : "normal", ", %s mode");
    number(out, "pass", num(state, "pass"), ", pass %ld");
    if (report.record_version) text(out, "record_version", report.record_version, nullptr);
    if (const cJSON* fallback = member(state, "plugin_fallback")) {
        json_open(out, "plugin_fallback", '{');
        number(out, "failures", num(fallback, "failures"), ", plugin fallback after %ld failed run%s");
        number(out, "healthy_after", num(fallback, "healthy_after"), " shorter than %ld s");
        number(out, "failed_runs", num(fallback, "failed_runs"), is_plugin(state) ? ", plugin trial: %ld" : nullptr);
        if (is_plugin(state)) number(out, nullptr, num(fallback, "failures"), " of %ld failed run%s");
        json_close(out, '}');
    }
    number(out, "fallbacks", num(state, "fallbacks"), num(state, "fallbacks") > 0 ? ", %ld fallback%s" : nullptr);
    const long segv = num(state, "segv_restarts");
    number(out, "segv_restarts", segv, segv > 0 ? ", %ld SIGSEGV restart%s" : nullptr);
    // With independent restarts each program has its own back-off (below).
    if (segv > 0 && member(state, "next_segv_backoff")) {
        number(out, nullptr, num(state, "next_segv_backoff"), " (next back-off %ld s)");
    }
    if (const char* sleeping = state_text(state, "sleeping_for")) {
        text(out, "sleeping_for", sleeping, ", sleeping before %s's restart");
    }
    const bool debug = cJSON_IsTrue(member(state, "debug"));
    flag(out, "debug", debug);
    words(out, debug ? ", debug on" : ", debug off");
}

void supervisor_out(Writer& out, const Report& report) {
    if (report.running != Running::kUnknown) flag(out, "running", report.running == Running::kYes);
    text(out, "name", report.program_name, "%s");
    if (report.run_file_bytes < 0) return text(out, "run_file", report.run_file, ": not running, no run file %s\n");
    if (report.state) {
        state_out(out, report, report.state.get());
    } else {
        if (report.holder > 0) number(out, "pid", report.holder, ": running, pid %ld");
        words(out, report.running == Running::kNo ? ": not running"
                   : report.holder > 0               ? ", state unknown"
                                                     : ": running state unknown");
        if (!report.directory.empty()) text(out, "directory", report.directory, ", directory %s");
    }
    text(out, "state_file", report.state_file, nullptr);
    text(out, "run_file", report.run_file, nullptr);
    number(out, "run_file_bytes", report.run_file_bytes, nullptr);
    number(out, "exit_lines", report.exit_lines, ", %ld exit line%s\n");
    number(out, "lines_skipped", report.lines_skipped, nullptr);
    flag(out, "maybe_compacted", report.run_file_bytes >= kRunFileKept);
}

// A restart due `due` seconds from now (monotonic), after `delay` seconds.
void due_out(Writer& out, const Report& report, long delay, double due, const char* tail) {
    number(out, "restart_delay", delay, nullptr);
    seconds(out, "restart_due_seconds", due, due >= 0 ? ", restart due in %s" : ", restart due %s ago",
            true);
    time_text(out, "restart_due", report.now + due, " at %s");
    flag(out, "restart_estimate", false);
    number(out, nullptr, delay, delay == kRestartDelaySeconds ? " (%ld s delay" : " (%ld s SIGSEGV back-off");
    words(out, tail);
}

// A program that ended while the supervisor sleeps before another's restart
// is handled once the sleep is over, as the supervisor will decide it then.
void waiting_out(Writer& out, const Report& report, const Program& program) {
    const cJSON* state = report.state.get();
    const cJSON* sleeping = nullptr;
    for (int i = 0; i < report.program_count; ++i) {
        if (member(report.programs[i].json, "restart_due_mono")) sleeping = report.programs[i].json;
    }
    const int status = program.wait_status;
    if (!sleeping || status < 0) return;
    const bool exited = WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : WTERMSIG(status);
    const cJSON* fallback = member(state, "plugin_fallback");
    const PluginFallback setting{static_cast<int>(num(fallback, "failures")), static_cast<int>(num(fallback, "healthy_after"))};
    const double reaped = state_number(sleeping, "restart_due_mono");
    // (A long holds far more than any healthy run's milliseconds.)
    const long ran_ms = to_whole<long>((reaped - state_number(program.json, "started_mono")) * 1000);
    // The count within the bound the supervisor keeps it in: a corrupt
    // file's must not overflow when counted on.
    const int failed_runs = static_cast<int>(std::clamp(num(fallback, "failed_runs"), 0l, long{kFallbackMaxFailures}));
    const int failed = count_plugin_run(setting, is_plugin(state), failed_runs, ran_ms);
    if (protocol_action(code, exited) != EndingAction::kRestartProgram || plugin_fallback_due(setting, failed)) {
        flag(out, "waiting_for_new_pass", true);
        return words(out, ", then a new pass");
    }
    const long delay = is_segv_ending(code, exited) ? num(state, "next_segv_backoff") : kRestartDelaySeconds;
    due_out(out, report, delay, reaped + static_cast<double>(delay) - report.now_mono, " after that sleep)");
}

// A number, text or truth of the state file, as it stands in the output (a
// truth only in JSON: the text names the member for true).
void value_out(Writer& out, const cJSON* item) {
    if (cJSON_IsNumber(item)) {
        std::printf("%lld", to_whole<long long>(item->valuedouble));
    } else if (cJSON_IsBool(item)) {
        if (out.form == Form::kJson) std::printf(cJSON_IsTrue(item) ? "true" : "false");
    } else {
        const char* value = cJSON_GetStringValue(item);
        if (out.form == Form::kJson) std::printf("\"");
        put_safe(out, value ? value : "?");
        if (out.form == Form::kJson) std::printf("\"");
    }
}

// A member of the state file's program (`key` null: an element of a list):
// in JSON as it stands, laid out as the rest; in the text its value, a
// list's elements joined by `join` ("none" for none; a list within a list
// joined by "/"), an object's members as "name value" apart by blanks.
void member_out(Writer& out, const char* key, const cJSON* item, const char* join) {
    const bool object = cJSON_IsObject(item);
    if (!object && !cJSON_IsArray(item)) {
        if (out.form == Form::kJson) json_key(out, key);
        return value_out(out, item);
    }
    json_open(out, key, object ? '{' : '[');
    if (!item->child) words(out, "none");
    for (const cJSON* child = item->child; child; child = child->next) {
        if (child != item->child) words(out, object ? " " : join);
        if (object) text(out, nullptr, child->string ? child->string : "?", "%s ");
        member_out(out, object ? child->string : nullptr, child, "/");
    }
    json_close(out, object ? '}' : ']');
}

// What the program runs with, where its row sets it, as the state file gives
// it: the members as the configuration names them, and the uid and gid
// that they resolved to.
void privileges_out(Writer& out, const cJSON* row) {
    static const char* const kMembers[] = {"user", "group", "uid", "gid", "capabilities",
                                           "no_new_privs", "limits", "oom_score_adj", "nice"};
    for (const char* name : kMembers) {
        const cJSON* item = member(row, name);
        if (!item || cJSON_IsFalse(item)) continue;
        words(out, ", ");
        words(out, name);
        if (!cJSON_IsTrue(item)) words(out, " ");
        member_out(out, name, item, ",");
    }
}

void program_out(Writer& out, const Report& report, const Program& program) {
    const cJSON* row = program.json;
    const bool running = report.running == Running::kYes;
    // A stopped program is alive but does no work: shown as it stands, not up.
    const bool stopped = running && program.stopped;
    const bool up = running && program.pid > 0 && !program.unreaped && !stopped;
    text(out, "name", program.name, "  %s: ");
    flag(out, "up", up);
    // Refused at start-up for a security setting: never started.
    const char* refused = state_text(row, "refused");
    if (refused) text(out, "refused", refused, "refused (%s)");
    if (stopped) flag(out, "stopped", true);
    if ((up || stopped || (running && program.unreaped)) && report.same_pids) {
        number(out, "pid", program.pid, up ? "up, pid %ld" : stopped ? "stopped, pid %ld" : nullptr);
    }
    if (up && !report.same_pids) words(out, "up");
    if (up || stopped) {
        const double age = report.now_mono - state_number(row, "started_mono");
        seconds(out, "up_seconds", age, ", up %s");
        time_text(out, "since", report.now - age, " (since %s)");
        const char* path = state_text(row, "path");
        text(out, "started_as", path ? path : program.name, ", started as %s");
        if (num(row, "restart_code") != 0) number(out, "restart_code", num(row, "restart_code"), " -r %ld");
    } else if (running && program.unreaped) {
        flag(out, "reaped", false);
        words(out, "ended, not yet reaped");
        if (const char* sleeping = state_text(report.state.get(), "sleeping_for")) {
            text(out, nullptr, sleeping, ": the supervisor is sleeping before %s's restart");
        }
    } else if (!running) {
        words(out, "not running");
    }
    const cJSON* last = member(row, "last_ending");
    const char* line = state_text(last, "line");
    const bool stamped = line && std::strlen(line) >= kTimeTextLen;
    if (running && !up && !stopped && !program.unreaped && stamped) {
        text(out, "down_since", {line, kTimeTextLen}, "down since %s");
        seconds(out, "down_seconds", report.now_mono - state_number(last, "ended_mono"), " (%s)");
    }
    number(out, "endings", num(row, "endings"), ", %ld ending%s");
    if (member(row, "segv_restarts")) {
        const long segv = num(row, "segv_restarts");
        number(out, "segv_restarts", segv, segv > 0 ? ", %ld SIGSEGV restart%s" : nullptr);
        if (segv > 0) number(out, nullptr, num(row, "next_segv_backoff"), " (next back-off %ld s)");
    }
    if (const cJSON* watchdog = member(row, "watchdog")) {
        json_open(out, "watchdog", '{');
        number(out, "seconds", num(watchdog, "seconds"), ", watchdog %ld s");
        if (member(watchdog, "last_ping_mono")) {
            seconds(out, "last_ping_seconds", report.now_mono - state_number(watchdog, "last_ping_mono"),
                    ", last ping %s ago");
        }
        json_close(out, '}');
    }
    privileges_out(out, row);
    if (line) {
        json_open(out, "last_ending", '{');
        if (stamped) text(out, "time", {line, kTimeTextLen}, nullptr);
        const char* how = member(last, "exit_code") ? "exit_code" : "signal";
        number(out, how, num(last, how), nullptr);
        text(out, "line", line, ", last %s");
        json_close(out, '}');
    }
    if (running && program.pid <= 0 && member(row, "restart_due_mono")) {
        due_out(out, report, num(row, "restart_delay"), state_number(row, "restart_due_mono") - report.now_mono, ")");
    } else if (running && program.pid <= 0 && !refused) {
        flag(out, "waiting_for_new_pass", true);
        words(out, ", waiting for a new pass");
    }
    if (running && program.unreaped) waiting_out(out, report, program);
    words(out, "\n");
}

// Prometheus's text format: one table of metrics, in the order of the
// output, each sampled for the supervisor or once per program, with HELP and
// TYPE before a metric's first sample (a metric without samples has
// neither). A metric's full name is the namespace, the subsystem its samples
// are of, and its own name: kestal_supervisor_up, kestal_program_up.
enum class Sampled : unsigned char {
    kOnce,           // for the supervisor, from the report itself
    kOnceWithState,  // for the supervisor, from its state file when there is one
    kPerProgram,     // for each program of the state file
};

enum class Type : unsigned char { kGauge, kCounter };

// How a metric's value is read: value_of() has a case for each.
enum class Reading : unsigned char {
    kSupervisorUp,
    kStateKnown,
    kPluginMode,
    kStartTime,
    kSegvRestarts,
    kPluginFailedRuns,
    kPluginFallbacks,
    kUpSeconds,
    kReportClock,
    kProgramUp,
    kEndings,
    kLastExitCode,
    kLastSignal,
    kWatchdogMisses,
    kRestartDue,
    kStopped,
};

// The texts are held in the rows themselves, sized to the longest (the
// compiler refuses a longer one): a table of pointers would cost the binary
// a relocation per pointer.
struct Metric {
    char name[30];  // after kestal_supervisor_ or kestal_program_
    Type type;
    Sampled sampled;
    Reading reading;
    char help[44];
};

constexpr Type kGauge = Type::kGauge;
constexpr Type kCounter = Type::kCounter;

constexpr Metric kMetrics[] = {
    {"up", kGauge, Sampled::kOnce, Reading::kSupervisorUp, "1 when the supervisor runs."},
    {"state_known", kGauge, Sampled::kOnce, Reading::kStateKnown, "1 when its state file is known."},
    {"plugin_mode", kGauge, Sampled::kOnceWithState, Reading::kPluginMode, "1 in plugin mode."},
    {"start_time_seconds", kGauge, Sampled::kOnceWithState, Reading::kStartTime, "Start, Unix time."},
    {"segv_restarts_total", kCounter, Sampled::kOnceWithState, Reading::kSegvRestarts, "Restarts after SIGSEGV."},
    {"plugin_failed_runs", kGauge, Sampled::kOnceWithState, Reading::kPluginFailedRuns, "Failed plugin runs in a row."},
    {"plugin_fallbacks_total", kCounter, Sampled::kOnceWithState, Reading::kPluginFallbacks, "Plugin fallbacks."},
    {"up_seconds", kGauge, Sampled::kOnceWithState, Reading::kUpSeconds, "Seconds since its start (monotonic)."},
    {"report_monotonic_seconds", kGauge, Sampled::kOnce, Reading::kReportClock, "The board's monotonic clock at this report."},
    {"up", kGauge, Sampled::kPerProgram, Reading::kProgramUp, "1 when the program is up."},
    {"endings_total", kCounter, Sampled::kPerProgram, Reading::kEndings, "Endings of the program."},
    {"last_exit_code", kGauge, Sampled::kPerProgram, Reading::kLastExitCode, "Exit code of its last ending."},
    {"last_signal", kGauge, Sampled::kPerProgram, Reading::kLastSignal, "Signal of its last ending."},
    {"watchdog_misses_total", kCounter, Sampled::kPerProgram, Reading::kWatchdogMisses,
     "SIGABRTs for missed watchdog pings."},
    {"restart_due_timestamp_seconds", kGauge, Sampled::kPerProgram, Reading::kRestartDue,
     "When its pending restart is due, Unix time."},
    {"stopped", kGauge, Sampled::kPerProgram, Reading::kStopped, "1 when the program is stopped (SIGSTOP)."},
};

// A member's number, where the member is there at all.
bool present(const cJSON* object, const char* name, double* value) {
    *value = state_number(object, name);
    return member(object, name) != nullptr;
}

// A metric's value for the supervisor (`program` null) or one program, or
// false where the metric has no sample.
bool value_of(Reading reading, const Report& report, const Program* program, double* value) {
    const cJSON* state = report.state.get();
    const cJSON* row = program ? program->json : nullptr;
    const bool running = report.running == Running::kYes;
    switch (reading) {
    case Reading::kSupervisorUp:
        *value = running;
        return report.running != Running::kUnknown;
    case Reading::kStateKnown:
        *value = state != nullptr;
        return true;
    case Reading::kPluginMode:
        *value = is_plugin(state);
        return true;
    case Reading::kStartTime:  // on today's wall clock, from the exact monotonic age, as the text's start
        *value = report.now - (report.now_mono - state_number(state, "started_mono"));
        return true;
    case Reading::kSegvRestarts:
        *value = state_number(state, "segv_restarts");
        return true;
    case Reading::kPluginFailedRuns:
        *value = state_number(member(state, "plugin_fallback"), "failed_runs");
        return true;
    case Reading::kPluginFallbacks:
        *value = state_number(state, "fallbacks");
        return true;
    case Reading::kUpSeconds:  // only while it runs: a last run's start may be another boot's
        *value = report.now_mono - state_number(state, "started_mono");
        return running;
    case Reading::kReportClock:  // moves with every report, whatever the wall clock says
        *value = report.now_mono;
        return true;
    case Reading::kProgramUp:
        *value = running && program->pid > 0 && !program->unreaped && !program->stopped;
        return true;
    case Reading::kEndings:
        return present(row, "endings", value);
    case Reading::kLastExitCode:  // the last ending has an exit code or a signal
        return present(member(row, "last_ending"), "exit_code", value);
    case Reading::kLastSignal:
        return present(member(row, "last_ending"), "signal", value);
    case Reading::kWatchdogMisses:
        return present(member(row, "watchdog"), "misses", value);
    case Reading::kRestartDue:  // a pending restart, each program's own, on the wall clock
        *value = report.now + (state_number(row, "restart_due_mono") - report.now_mono);
        return running && program->pid <= 0 && member(row, "restart_due_mono");
    case Reading::kStopped:  // only for a stopped program: no other output changes
        *value = 1;
        return running && program->stopped;
    }
    return false;
}

// One sample, if the metric has one here, after the metric's HELP and TYPE
// lines when it is its first (`*described` tells).
void sample(Writer& out, const Report& report, const Metric& metric, const Program* program, bool* described) {
    double value = 0;
    if (!value_of(metric.reading, report, program, &value)) return;
    const char* subsystem = metric.sampled == Sampled::kPerProgram ? "program" : "supervisor";
    if (!*described) {
        std::printf("# HELP kestal_%s_%s %s\n# TYPE kestal_%s_%s %s\n", subsystem, metric.name, metric.help, subsystem,
                    metric.name, metric.type == Type::kCounter ? "counter" : "gauge");
    }
    *described = true;
    std::printf("kestal_%s_%s{supervisor=\"", subsystem, metric.name);
    put_safe(out, report.program_name);
    if (program) std::printf("\",program=\"");
    if (program) put_safe(out, program->name);
    std::printf("\"} %.15g\n", value);
}

}  // namespace

int print_report(const Report& report, bool json) {
    Writer out{json ? Form::kJson : Form::kText};
    if (json) std::printf("{");
    json_open(out, "supervisor", '{');
    supervisor_out(out, report);
    json_close(out, '}');
    json_open(out, "programs", '[');
    for (int i = 0; i < report.program_count; ++i) {
        json_open(out, nullptr, '{');
        program_out(out, report, report.programs[i]);
        json_close(out, '}');
    }
    json_close(out, ']');
    notes(out, report);
    if (out.notes_open) json_close(out, ']');
    json_close(out, '}');
    if (json) std::printf("\n");
    return std::ferror(stdout) ? -1 : 0;
}

int print_prometheus(const Report& report) {
    Writer out{Form::kProm};
    const int programs = report.state ? report.program_count : 0;
    for (const Metric& metric : kMetrics) {
        bool described = false;
        if (metric.sampled == Sampled::kPerProgram) {
            for (int i = 0; i < programs; ++i) sample(out, report, metric, &report.programs[i], &described);
        } else if (metric.sampled == Sampled::kOnce || report.state) {
            sample(out, report, metric, nullptr, &described);
        }
    }
    return std::ferror(stdout) ? -1 : 0;
}

}  // namespace kestal::status
