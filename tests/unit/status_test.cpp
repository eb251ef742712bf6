// SPDX-License-Identifier: MIT
// kestal-status's readers: exit lines as the supervisor writes them, the
// lock table and the pid namespace, /proc stat texts, and what a report made
// from a state file says, as text, JSON and Prometheus's text format.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "files/run_file.h"
#include "status/proc.h"
#include "status/report.h"
#include "test_support.h"

namespace {

using kestal::ExitLine;
using kestal::status::Report;
using kestal::status::Running;

// Round trip: a line is built with the supervisor's own two format strings and read back field by
// field. The second loop then feeds lines that must be refused with -1.
TEST(StatusExitLines, WhatTheSupervisorWritesParsesBack) {
    // exited selects the form: 1 formats with kExitedForm, 0 with kKilledForm. The names cover
    // text that looks like the line's own punctuation, a colon and parentheses, and an empty name,
    // which must come back with length 0.
    const struct {
        const char* name;
        int code;
        int exited;
    } cases[] = {{"alpha", 0, 1}, {"alpha", 255, 1}, {"with: colon and (paren)", 11, 0}, {"", 9, 0}};
    for (const auto& c : cases) {
        char line[256];
        // The time text is itself full of colons, and so is the third name, so neither the first
        // nor the last ": " alone marks where the name begins. The time's fixed length does.
        const int n = std::snprintf(line, sizeof line, c.exited ? kestal::kExitedForm : kestal::kKilledForm,
                                    "Fri Aug 21 10:15:02 2015", c.name, c.code);
        ExitLine parsed{};
        // The length passed is n - 1, which leaves out the last character the form writes. ASSERT
        // rather than EXPECT, because the fields compared below mean nothing after a failed parse.
        ASSERT_EQ(kestal::parse_exit_line(line, static_cast<std::size_t>(n) - 1, &parsed), 0) << line;
        // The name is taken with its length, as it is a stretch of the line and not a string of
        // its own.
        EXPECT_EQ(std::string(parsed.name, parsed.name_len), c.name);
        EXPECT_EQ(parsed.code, c.code);
        EXPECT_EQ(parsed.exited_normally, c.exited);
        EXPECT_EQ(std::string(parsed.time, kestal::kTimeTextLen), "Fri Aug 21 10:15:02 2015");
    }
    // Apart from the first, each line departs from a good one in a single place: cut before the
    // number, no digits, an unknown verb, a letter in the time, no colon after the time, and a
    // number of four digits, where 255 above was accepted.
    for (const char* bad : {"garbage", "Fri Aug 21 10:15:02 2015: alpha exited normally with code(",
                            "Fri Aug 21 10:15:02 2015: alpha exited normally with code()",
                            "Fri Aug 21 10:15:02 2015: alpha ended with code(5)",
                            "Fri Aug 21 10:15:0x 2015: alpha killed by signal(9)",
                            "Fri Aug 21 10:15:02 2015 alpha killed by signal(9)",
                            "Fri Aug 21 10:15:02 2015: alpha killed by signal(1234)"}) {
        ExitLine parsed{};
        EXPECT_EQ(kestal::parse_exit_line(bad, std::strlen(bad), &parsed), -1) << bad;
    }
}

// The length counts the newline: "ab\ncd" gives 3, not 2. Without a newline all the bytes given
// belong to the line, up to kExitLineMax, so 300 bytes of x give that maximum.
TEST(StatusExitLines, LineEndsAtNewlineOrWhereTheWriterCutIt) {
    const std::string cut(300, 'x');
    EXPECT_EQ(kestal::run_file_line_length("ab\ncd", 5), 3u);
    EXPECT_EQ(kestal::run_file_line_length("abcd", 4), 4u);
    EXPECT_EQ(kestal::run_file_line_length(cut.c_str(), cut.size()), kestal::kExitLineMax);
}

// Each refused line differs from the first, accepted one in one respect, so a reader that skipped
// one of the comparisons would return 812 or 900 where 0 is expected.
TEST(StatusProc, LockTableLines) {
    const struct {
        const char* line;
        int holder;
    } cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 812 00:2e:1234 0 EOF\n", 812},
        {"1: -> FLOCK  ADVISORY  WRITE 900 00:2e:1234 0 EOF\n", 0},        // a waiter
        {"2: POSIX  ADVISORY  WRITE 812 00:2e:1234 0 EOF\n", 0},           // another kind of lock
        {"3: FLOCK  ADVISORY  READ 812 00:2e:1234 0 EOF\n", 0},            // shared
        {"4: FLOCK  ADVISORY  WRITE 812 00:2f:1234 0 EOF\n", 0},           // another device
        {"5: FLOCK  ADVISORY  WRITE 812 00:2e:12345 0 EOF\n", 0},          // another inode
        {"6: FLOCK  ADVISORY  WRITE 812 fd:01:1234 0 EOF\n", 0},
    };
    // The table writes the device as major:minor in hexadecimal and the inode in decimal, so
    // 00:2e:1234 is asked for as 0, 0x2e, 1234.
    for (const auto& c : cases) EXPECT_EQ(kestal::status::lock_line_holder(c.line, 0, 0x2e, 1234), c.holder) << c.line;
    // The line refused last in the table is accepted once its own device, 0xfd and 1, is asked
    // for: only the device had kept it out.
    EXPECT_EQ(kestal::status::lock_line_holder("6: FLOCK  ADVISORY  WRITE 812 fd:01:1234 0 EOF\n", 0xfd, 1, 1234), 812);

    // A table that cannot be opened gives -1, apart from the 0 that a line without a matching
    // holder gives, so a caller can tell "could not look" from "found nothing".
    EXPECT_EQ(kestal::status::find_lock_holder(0, 0x2e, 1234, "/nonexistent/locks"), -1);
}

// Only in the initial pid namespace does a lock table without a holder mean
// that nobody holds the lock.
TEST(StatusProc, InitialPidNamespaceByItsFixedNumber) {
    kestal_test::TempDir dir;
    // Both links dangle, which symlink() allows. The answer therefore has to come from the link's
    // text, as with the links under /proc/self/ns, and not from following it.
    ASSERT_EQ(::symlink("pid:[4026531836]", (dir / "initial").c_str()), 0);
    ASSERT_EQ(::symlink("pid:[4026532301]", (dir / "below").c_str()), 0);
    EXPECT_TRUE(kestal::status::in_initial_pid_namespace((dir / "initial").c_str()));
    EXPECT_FALSE(kestal::status::in_initial_pid_namespace((dir / "below").c_str()));
    // A link that cannot be read counts as not initial. That is the cautious side: a missing
    // holder is then not taken as proof that the lock is free.
    EXPECT_FALSE(kestal::status::in_initial_pid_namespace((dir / "missing").c_str()));
}

TEST(StatusProc, StatTextWithParenthesesInTheName) {
    // The name here is "a) b", so only the last closing parenthesis ends it. Stopping at the first
    // would read "b)" as the state and shift the fields after it. The text ends at field 44, short
    // of the wait status in field 52.
    const char* text = "42 (a) b) S 7 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10 "
                       "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
    kestal::status::ProcStat stat{};
    ASSERT_TRUE(kestal::status::parse_proc_stat(text, &stat));
    EXPECT_EQ(stat.ppid, 7);
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.start_ticks, 123456u);
    EXPECT_EQ(stat.wait_status, -1);  // a kernel before 3.5
    // A zombie, with its wait status in field 52.
    std::string zombie = "43 (a-longer-name) Z 7 43 43 0 -1 4227084 1 0 0 0 0 0 0 0 20 0 1 0 99";
    // The text so far ends with the start time, 99, in field 22. The loop adds fields 23 to 51,
    // which makes the appended 1792 field 52. 1792 is 0x0700, the wait status of an exit with code
    // 7.
    for (int field = 23; field <= 51; ++field) zombie += " 0";
    // stat is reused from the first parse, so the checks also show that its old values, such as
    // the wait status of -1, are replaced.
    ASSERT_TRUE(kestal::status::parse_proc_stat((zombie + " 1792\n").c_str(), &stat));
    EXPECT_EQ(stat.state, 'Z');
    EXPECT_EQ(stat.wait_status, 0x0700);
    EXPECT_EQ(stat.start_ticks, 99u);
    // Two cut texts: one ends inside the name, with no closing parenthesis, the other after field
    // 5, before the start time in field 22. Both must be refused, not filled in with zeros.
    EXPECT_FALSE(kestal::status::parse_proc_stat("42 (cut", &stat));
    EXPECT_FALSE(kestal::status::parse_proc_stat("42 (a) S 7 42", &stat));
}

// What print_text, print_json or print_prometheus writes, and the exit status.
struct Printed {
    std::string out;
    // This comes from exit_status() on the report, not from the printer's return value, which
    // print() expects to be 0.
    int status;
};

Printed print(const Report& report, int (*printer)(const Report&)) {
    // Text still in stdio's buffer has to go out before descriptor 1 is redirected, or it would
    // end up in the captured file.
    std::fflush(stdout);
    kestal_test::TempDir dir;
    // The redirection works on the descriptor, since the printers write to the process's standard
    // output. The saved copy is what lets later tests print normally again.
    const int saved = ::dup(1);
    const int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::close(file);
    // EXPECT, not ASSERT: a failing printer must not keep the lines below from restoring standard
    // output.
    EXPECT_EQ(printer(report), 0);
    // The printer's text may still be buffered. It must be flushed while descriptor 1 is the file,
    // otherwise it would go to the restored output and the capture would come out short.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The file is read before dir is destroyed at the end of the function. A file that cannot be
    // read gives an empty text, so the caller's checks for expected parts fail.
    return Printed{kestal_test::read_file(dir / "out").value_or(""), kestal::status::exit_status(report)};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// print_report() takes a flag for JSON. These two wrappers give it the one-argument signature that
// print() accepts, which print_prometheus has already.
int print_text(const Report& report) { return kestal::status::print_report(report, false); }
int print_json(const Report& report) { return kestal::status::print_report(report, true); }

// A report of a running supervisor (pid 3) from a state file written at
// monotonic second 1000, read at 1000 too: alpha up since second 940, beta
// in its second SIGSEGV back-off, due at second 1600.
std::unique_ptr<Report> report_of(const std::string& programs, const std::string& extra = "") {
    // programs is a list of JSON objects joined by commas. extra is pasted right after the last
    // supervisor field, so unless it is empty it must begin with its own comma.
    auto report = std::make_unique<Report>();
    report->run_file = "/tmp/.uci/k.run";
    report->program_name = "k";
    std::snprintf(report->state_file, sizeof report->state_file, "/tmp/.uci/k.state");
    report->run_file_bytes = 120;
    report->exit_lines = 2;
    report->directory = "/opt/k";
    report->running = Running::kYes;
    report->holder = 3;
    report->same_pids = true;
    // The two clocks agree with the fixture's moments: 1800000000 - 1000 = 1799999000, the wall
    // time of monotonic 0, when the supervisor started. A changed moment in the rows needs both of
    // its values moved together.
    report->now = 1800000000;
    report->now_mono = 1000;
    const std::string state = R"({"version":1,"pid":3,"started":1799999000,"started_mono":0,"debug":false,"pass":1,)"
                              R"("mode":"normal","pass_code":0,"segv_restarts":2,"next_segv_backoff":1260,"fallbacks":0)" +
                              extra + R"(,"programs":[)" + programs + "]}";
    // The report owns the parsed tree, and the programs filled in below point into it. A test that
    // drops the tree must therefore also set program_count to 0.
    report->state.reset(cJSON_Parse(state.c_str()));
    EXPECT_TRUE(report->state) << state;
    const cJSON* rows = cJSON_GetObjectItem(report->state.get(), "programs");
    // Without a "programs" array, rows is null and the loop does not run. The programs keep the
    // order of the array, so programs[0] is the first object passed in.
    for (const cJSON* row = rows ? rows->child : nullptr; row; row = row->next) {
        kestal::status::Program& program = report->programs[report->program_count++];
        program.json = row;
        program.name = cJSON_GetStringValue(cJSON_GetObjectItem(row, "name"));
        // Each row needs a numeric "pid", since cJSON_GetNumberValue() gives NaN for a missing
        // item and that has no int value. A program that is down carries 0.
        program.pid = static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItem(row, "pid")));
    }
    return report;
}

// The raw strings need the delimiter J because the text contains a parenthesis followed by a
// quote, as in code(5)", which would end a plain raw string. At monotonic 1000 alpha has been up
// 1000 - 940 = 60 s.
const std::string kAlphaUp =
    R"J({"name":"alpha","path":"alpha","restart_code":5,"plugin":false,"pid":6,"started":1799999940,)J"
    R"J("started_mono":940,"endings":1,"last_ending":{"exit_code":5,"line":"Fri Jan 15 08:00:00 2027: alpha exited )J"
    R"J(normally with code(5)","ended":1799999930,"ended_mono":930}})J";
// The numbers depend on each other: ended at 940 plus a delay of 660 is the due time 1600, which
// at monotonic 1000 lies 600 s ahead.
const std::string kBetaInBackOff =
    R"J({"name":"beta","path":"beta","restart_code":11,"plugin":false,"pid":0,"started":1799999900,)J"
    R"J("started_mono":900,"endings":2,"last_ending":{"signal":11,"line":"Fri Jan 15 08:16:40 2027: beta killed by )J"
    R"J(signal(11)","ended":1799999940,"ended_mono":940},"restart_delay":660,"restart_due":1800000600,)J"
    R"J("restart_due_mono":1600})J";

// The times come from the monotonic clock: a wall clock set back since the
// supervisor wrote them moves none of the durations.
TEST(StatusReport, SaysExactlyWhatTheStateFileSays) {
    auto report = report_of(kAlphaUp + "," + kBetaInBackOff, R"(,"sleeping_for":"beta")");
    const Printed text = print(*report, print_text);
    // Status 1: the supervisor runs and its state is known, but beta is down.
    EXPECT_EQ(text.status, 1);
    // 1000 s since started_mono 0 is 16 minutes and 40 seconds.
    EXPECT_TRUE(contains(text.out, "k: running, pid 3, up 0d 00:16:40 (since ")) << text.out;
    EXPECT_TRUE(contains(text.out, ", directory /opt/k, normal mode, pass 1, 2 SIGSEGV restarts (next back-off 1260 s), "
                                   "sleeping before beta's restart, debug off, 2 exit lines\n"))
        << text.out;
    EXPECT_TRUE(contains(text.out, "  alpha: up, pid 6, up 0d 00:01:00 (since ")) << text.out;
    EXPECT_TRUE(contains(text.out, "), started as alpha -r 5, 1 ending, last Fri Jan 15 08:00:00 2027: alpha exited "
                                   "normally with code(5)\n"))
        << text.out;
    // The date is the one in beta's exit line, copied as text. The duration beside it is computed
    // apart from it, 1000 - 940 = 60 s, so the two need not agree with each other.
    EXPECT_TRUE(contains(text.out, "  beta: down since Fri Jan 15 08:16:40 2027 (0d 00:01:00), 2 endings, last ")) << text.out;
    EXPECT_TRUE(contains(text.out, ", restart due in 0d 00:10:00 at ")) << text.out;
    EXPECT_TRUE(contains(text.out, " (660 s SIGSEGV back-off)\n")) << text.out;
    // The due time was read from the state file, so nothing may be marked as an estimate. The JSON
    // says the same with restart_estimate false.
    EXPECT_FALSE(contains(text.out, "estimate")) << text.out;

    // The same report is printed a second time, so a printer must leave it as it found it.
    const Printed json = print(*report, print_json);
    cJSON* root = cJSON_Parse(json.out.c_str());
    ASSERT_NE(root, nullptr) << json.out;
    const cJSON* supervisor = cJSON_GetObjectItem(root, "supervisor");
    // A missing key fails these checks without a crash: cJSON's getters accept null, the number
    // then being NaN, which equals nothing, and the string null, which EXPECT_STREQ handles.
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(supervisor, "up_seconds")), 1000);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(supervisor, "segv_restarts")), 2);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(supervisor, "sleeping_for")), "beta");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(supervisor, "state_file")), "/tmp/.uci/k.state");
    const cJSON* beta = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "programs"), 1);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(beta, "restart_due_seconds")), 600);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(beta, "restart_delay")), 660);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(beta, "restart_estimate")));
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(beta, "down_seconds")), 60);
    cJSON_Delete(root);
}

// Reports that differ only in data: what the report does not know, it does
// not claim, and texts from files reach no terminal or parser raw.
TEST(StatusReport, NeverClaimsMoreThanItKnows) {
    // The statuses expected here: 0 when the programs are up, 1 when one has ended, 3 when the
    // supervisor is not running, and 4 when its state or whether it runs is unknown.
    const struct {
        const char* label;
        std::string programs;
        std::string extra;
        // Applied to a fresh report after it is built. The lambdas capture nothing, which is what
        // lets them convert to a plain function pointer.
        void (*change)(Report*);
        int status;
        const char* text;  // a part of the text output
        // Compared as raw text, so it follows cJSON's formatted layout: a tab after the colon, and
        // one tab per level inside nested objects. In the watchdog case the ping at 988.5 is 11.5
        // s old at 1000 and is shown as 11, rounded down.
        const char* json;  // a part of the JSON output
    } cases[] = {
        {"state file missing while running", kAlphaUp, "", [](Report* r) {
             r->state.reset();
             // The program rows pointed into the tree just freed, so they must go with it.
             r->program_count = 0;
             r->unseen = kestal::status::Unseen::kNoState; },
         4, "k: running, pid 3, state unknown, directory /opt/k", "its state file /tmp/.uci/k.state is missing"},
        {"no holder visible from a pid namespace below", kAlphaUp, "", [](Report* r) {
             r->state.reset();
             r->program_count = 0;
             r->holder = 0;
             r->running = Running::kUnknown;
             r->unseen = kestal::status::Unseen::kOtherNamespace; },
         4, "k: running state unknown", "may hide one: running state unknown"},
        {"not running: the last run", kAlphaUp, "", [](Report* r) { r->running = Running::kNo; },
         3, "k: not running; last run: pid 3, started ", "\"running\":\tfalse"},
        {"all up", kAlphaUp, "", [](Report*) {}, 0, "  alpha: up, pid 6", "\"started_as\":\t\"alpha\""},
        {"not reaped while the supervisor sleeps before beta's restart", kAlphaUp + "," + kBetaInBackOff,
         R"(,"sleeping_for":"beta")", [](Report* r) { r->programs[0].unreaped = true; },
         1, "  alpha: ended, not yet reaped: the supervisor is sleeping before beta's restart, 1 ending",
         "\"reaped\":\tfalse"},
        {"a plugin trial at 2 of 3 failed runs", kAlphaUp,
         R"(,"plugin_fallback":{"failures":3,"healthy_after":300,"failed_runs":2})", [](Report* r) {
             // Replacing works only on a key that exists, and report_of() writes "mode". The tree
             // frees the old item and takes over the new one; the program rows are not touched.
             cJSON_ReplaceItemInObject(r->state.get(), "mode", cJSON_CreateString("plugin")); },
         0, ", plugin mode, pass 1, plugin fallback after 3 failed runs shorter than 300 s, plugin trial: 2 of 3 failed runs",
         "\"failed_runs\":\t2"},
        {"a watched program's last ping", R"({"name":"w","pid":7,"started_mono":990,"endings":0,)"
                                          R"("watchdog":{"seconds":60,"misses":1,"last_ping_mono":988.5}})",
         "", [](Report*) {}, 0, ", 0 endings, watchdog 60 s, last ping 0d 00:00:11 ago",
         "\"watchdog\":\t{\n\t\t\t\t\"seconds\":\t60,\n\t\t\t\t\"last_ping_seconds\":\t11"},
        {"names and directories that are not text", R"({"name":"al\u00fepha\u001b[31m","pid":6,"started_mono":1})", "",
         [](Report* r) {
             static const std::string name = "al\xfepha\x1b[31m";
             r->programs[0].name = name.c_str();
             // The length of 6 covers the five characters of /opt/ and the byte 0xff.
             r->directory = std::string_view("/opt/\xff", 6); },
         0, "  al\\xfepha\\x1b[31m: up", "\"al\xef\xbf\xbdpha\\u001b[31m\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto report = report_of(c.programs, c.extra);
        c.change(report.get());
        const Printed text = print(*report, print_text);
        EXPECT_EQ(text.status, c.status);
        EXPECT_TRUE(contains(text.out, c.text)) << text.out;
        const Printed json = print(*report, print_json);
        EXPECT_TRUE(contains(json.out, c.json)) << json.out;
        // 0xfe and 0xff occur nowhere in valid UTF-8, so one of them here would be a byte copied
        // raw. The loop variable has to be unsigned: as a signed char the byte would be negative
        // and compare unequal to both.
        for (unsigned char byte : json.out) EXPECT_TRUE(byte != 0xfe && byte != 0xff) << json.out;
        // Newline is the only control byte allowed, which keeps the escape byte of "\x1b[31m" from
        // reaching a terminal. Bytes above 0x7f pass this check.
        for (unsigned char byte : text.out) EXPECT_TRUE(byte >= 0x20 || byte == '\n') << text.out;
        cJSON* parsed = cJSON_Parse(json.out.c_str());
        EXPECT_NE(parsed, nullptr) << json.out;
        cJSON_Delete(parsed);
    }
}

// A program stopped by a signal is alive but does no work: not up, in every
// form and in the exit status, and not down either; the metric that says so
// has a sample only for it, so nothing else of the output changes.
TEST(StatusReport, AStoppedProgramIsNeitherUpNorDown) {
    auto report = report_of(kAlphaUp + "," + kBetaInBackOff);
    // Whether a program is stopped is a flag of the report and not part of the state file's JSON,
    // so it is set here and not in kAlphaUp.
    report->programs[0].stopped = true;
    const Printed text = print(*report, print_text);
    EXPECT_EQ(text.status, 1);
    // The pid and the running time stay, 1000 - 940 = 60 s; only the word "up" before the pid
    // gives way to "stopped".
    EXPECT_TRUE(contains(text.out, "  alpha: stopped, pid 6, up 0d 00:01:00 (since ")) << text.out;
    EXPECT_TRUE(contains(text.out, "), started as alpha -r 5, 1 ending, last Fri Jan 15 08:00:00 2027: ")) << text.out;
    EXPECT_FALSE(contains(text.out, "alpha: down")) << text.out;

    const Printed json = print(*report, print_json);
    cJSON* root = cJSON_Parse(json.out.c_str());
    ASSERT_NE(root, nullptr) << json.out;
    const cJSON* alpha = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "programs"), 0);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(alpha, "up"))) << json.out;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(alpha, "stopped"))) << json.out;
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(alpha, "pid")), 6);
    EXPECT_FALSE(cJSON_HasObjectItem(alpha, "down_since")) << json.out;
    // For beta the key is absent, not false. A reader of the JSON has to treat a missing "stopped"
    // as not stopped.
    EXPECT_FALSE(cJSON_HasObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(root, "programs"), 1), "stopped"));
    cJSON_Delete(root);

    const std::string prom = print(*report, kestal::status::print_prometheus).out;
    EXPECT_TRUE(contains(prom, "kestal_program_up{supervisor=\"k\",program=\"alpha\"} 0\n")) << prom;
    EXPECT_TRUE(contains(prom, "# HELP kestal_program_stopped 1 when the program is stopped (SIGSTOP).\n"
                               "# TYPE kestal_program_stopped gauge\n"
                               "kestal_program_stopped{supervisor=\"k\",program=\"alpha\"} 1\n"))
        << prom;
    EXPECT_FALSE(contains(prom, "kestal_program_stopped{supervisor=\"k\",program=\"beta\"}")) << prom;

    // With the flag cleared the word is gone altogether, so the metric's HELP and TYPE lines and
    // the JSON key must depend on some program being stopped.
    report->programs[0].stopped = false;
    EXPECT_FALSE(contains(print(*report, kestal::status::print_prometheus).out, "stopped"));
    EXPECT_FALSE(contains(print(*report, print_json).out, "stopped"));
}

TEST(StatusReport, PrometheusTextHasEveryMetricOnceWithItsType) {
    // In this raw string \" and \n are JSON escapes, so the parsed name holds a real quote and a
    // real newline. Both must be escaped again in the label, or the newline would split the sample
    // in two.
    auto report = report_of(kAlphaUp + "," + kBetaInBackOff + R"(,{"name":"we\"ird\nname","pid":9,"started_mono":1,)"
                                                               R"("endings":0,"watchdog":{"seconds":5,"misses":2}})",
                            R"(,"plugin_fallback":{"failures":3,"healthy_after":300,"failed_runs":1})");
    // Set to 1 so that the sample below cannot be mistaken for the 0 that report_of() writes.
    cJSON_ReplaceItemInObject(report->state.get(), "fallbacks", cJSON_CreateNumber(1));
    const Printed out = print(*report, kestal::status::print_prometheus);
    // Each part ends with the newline, so a value must match to its last digit: "} 1" does not
    // pass for 11. Parts with two lines also check that nothing stands between them. The last two
    // literals have no comma between them and form one part.
    for (const char* line : {
             "# TYPE kestal_supervisor_up gauge\nkestal_supervisor_up{supervisor=\"k\"} 1\n",
             "kestal_supervisor_state_known{supervisor=\"k\"} 1\n",
             "kestal_supervisor_plugin_mode{supervisor=\"k\"} 0\n",
             "kestal_supervisor_start_time_seconds{supervisor=\"k\"} 1799999000\n",
             "# TYPE kestal_supervisor_segv_restarts_total counter\nkestal_supervisor_segv_restarts_total{supervisor=\"k\"} 2\n",
             "kestal_supervisor_plugin_failed_runs{supervisor=\"k\"} 1\n",
             "kestal_supervisor_plugin_fallbacks_total{supervisor=\"k\"} 1\n",
             "kestal_program_up{supervisor=\"k\",program=\"alpha\"} 1\nkestal_program_up{supervisor=\"k\",program=\"beta\"} 0\n",
             "kestal_program_endings_total{supervisor=\"k\",program=\"beta\"} 2\n",
             "kestal_program_last_exit_code{supervisor=\"k\",program=\"alpha\"} 5\n",
             "kestal_program_last_signal{supervisor=\"k\",program=\"beta\"} 11\n",
             "kestal_program_watchdog_misses_total{supervisor=\"k\",program=\"we\\\"ird\\nname\"} 2\n",
             "# TYPE kestal_program_restart_due_timestamp_seconds gauge\n"
             "kestal_program_restart_due_timestamp_seconds{supervisor=\"k\",program=\"beta\"} 1800000600\n",
         }) {
        EXPECT_TRUE(contains(out.out, line)) << line << "\n" << out.out;
    }
}

// The two samples on the board's monotonic clock: the supervisor's age only
// while it runs, the report's clock in every report. A board's wall clock
// (1970 before NTP, or running ahead) moves neither.
TEST(StatusReport, PrometheusClockSamplesIgnoreTheWallClock) {
    const struct {
        const char* label;
        void (*change)(Report*);
        // Whether kestal_supervisor_up_seconds is expected at all. The report's own clock is
        // expected in each case.
        bool up_seconds;
    } cases[] = {
        {"running", [](Report*) {}, true},
        {"running, wall clock at 1970", [](Report* r) { r->now = 12; }, true},
        {"running, wall clock a year ahead", [](Report* r) { r->now += 31536000; }, true},
        {"not running", [](Report* r) { r->running = Running::kNo; }, false},
        {"state and running unknown", [](Report* r) {
             r->state.reset();
             r->program_count = 0;
             r->running = Running::kUnknown; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto report = report_of(kAlphaUp);
        // The quarter second shows that the fraction is kept. It is exact in binary, so the
        // printed text is exactly 1000.25, and with started_mono 0 the supervisor's age is the
        // same number.
        report->now_mono = 1000.25;
        c.change(report.get());
        const std::string out = print(*report, kestal::status::print_prometheus).out;
        EXPECT_TRUE(contains(out, "# HELP kestal_supervisor_report_monotonic_seconds The board's monotonic clock at this report.\n"
                                  "# TYPE kestal_supervisor_report_monotonic_seconds gauge\n"
                                  "kestal_supervisor_report_monotonic_seconds{supervisor=\"k\"} 1000.25\n"))
            << out;
        EXPECT_EQ(contains(out, "# TYPE kestal_supervisor_up_seconds gauge\n"
                                "kestal_supervisor_up_seconds{supervisor=\"k\"} 1000.25\n"),
                  c.up_seconds)
            << out;
        // The check above compares one exact sample, so for a case without the metric it would
        // also pass if another value were printed. This one looks for the bare name, so HELP and
        // TYPE lines must be absent too.
        EXPECT_EQ(contains(out, "kestal_supervisor_up_seconds"), c.up_seconds) << out;
    }
}

// Prometheus's text format keeps a metric's lines together: its HELP, its
// TYPE, then all its samples, and no metric twice. The same for every report,
// however many were printed before it.
TEST(StatusReport, PrometheusMetricsAreBlocksOfHelpTypeAndSamples) {
    const struct {
        const char* label;
        void (*change)(Report*);
        // When it is unknown whether the supervisor runs, kestal_supervisor_up is left out, and
        // the output starts with kestal_supervisor_state_known. A missing state file alone does
        // not remove it.
        const char* first;  // the first metric
    } cases[] = {
        {"programs in every state", [](Report* r) {
             // With these changes the three programs differ: alpha ended but not reaped, beta
             // waiting for its restart, w stopped. Metrics that have samples for only some
             // programs are thus in the output.
             r->programs[0].unreaped = true;
             r->programs[2].stopped = true; }, "kestal_supervisor_up"},
        {"not running", [](Report* r) { r->running = Running::kNo; }, "kestal_supervisor_up"},
        {"state file missing", [](Report* r) {
             r->state.reset();
             r->program_count = 0; }, "kestal_supervisor_up"},
        {"state and running unknown", [](Report* r) {
             r->state.reset();
             r->program_count = 0;
             r->running = Running::kUnknown; }, "kestal_supervisor_state_known"},
    };
    // The second round builds the same reports anew, so anything a printer remembered from an
    // earlier call, such as which headers it had written, would show as a missing block.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (round ? ", printed again" : ""));
            auto report = report_of(kAlphaUp + "," + kBetaInBackOff + R"(,{"name":"w","pid":7,"started_mono":990,)"
                                                                       R"("endings":0,"watchdog":{"seconds":60,"misses":1}})");
            c.change(report.get());
            const std::string out = print(*report, kestal::status::print_prometheus).out;
            std::vector<std::string> seen;  // the metrics, in their order
            std::string current;
            const std::vector<std::string> lines = kestal_test::split_lines(out);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                // rfind() with position 0 can match only at the start of the line, so this tests
                // for a prefix.
                if (line.rfind("# HELP ", 0) == 0) {
                    // 7 is the length of "# HELP ", and the name runs to the next space: "# HELP
                    // kestal_program_up 1 when" gives kestal_program_up.
                    current = line.substr(7, line.find(' ', 7) - 7);
                    EXPECT_EQ(std::count(seen.begin(), seen.end(), current), 0) << current << " twice\n" << out;
                    seen.push_back(current);
                    // A HELP line at the very end would make the next access run past the vector,
                    // so the test stops here.
                    ASSERT_LT(i + 1, lines.size()) << out;
                    EXPECT_EQ(lines[i + 1].rfind("# TYPE " + current + " ", 0), 0u) << out;
                    // The TYPE line is checked already. Left to the next turn it would be taken
                    // for a sample and fail.
                    ++i;
                } else {
                    // What stands before the brace must be the metric whose HELP came last. A
                    // sample placed in another metric's block fails, and so does one before the
                    // first HELP, when current is still empty.
                    EXPECT_EQ(line.substr(0, line.find('{')), current) << line << "\n" << out;
                }
            }
            // Without this, empty output would pass the loop unnoticed and seen[0] would read from
            // an empty vector.
            ASSERT_FALSE(seen.empty()) << out;
            EXPECT_EQ(seen[0], c.first) << out;
        }
    }
}

}  // namespace
