// SPDX-License-Identifier: MIT
// kestal-status's readers: exit lines as the supervisor writes them, the
// lock table and the pid namespace, /proc stat texts, the argument vectors
// the launcher builds, the restart estimate, and what a report says (exit
// status and output) where it cannot know everything.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "files/run_file.h"
#include "status/proc.h"
#include "status/report.h"
#include "supervisor/launcher.h"
#include "test_support.h"

namespace {

using kestal::ExitLine;
using kestal::status::Ending;
using kestal::status::Report;
using kestal::status::Restart;
using kestal::status::Text;

TEST(StatusExitLines, WhatTheSupervisorWritesParsesBack) {
    const struct {
        const char* name;
        int code;
        int exited;
    } cases[] = {{"alpha", 0, 1}, {"alpha", 255, 1}, {"with: colon and (paren)", 11, 0}, {"", 9, 0}};
    for (const auto& c : cases) {
        char line[256];
        const int n = std::snprintf(line, sizeof line, c.exited ? kestal::kExitedForm : kestal::kKilledForm,
                                    "Fri Aug 21 10:15:02 2015", c.name, c.code);
        ExitLine parsed{};
        ASSERT_EQ(kestal::parse_exit_line(line, static_cast<std::size_t>(n) - 1, &parsed), 0) << line;
        EXPECT_EQ(std::string(parsed.name, parsed.name_len), c.name);
        EXPECT_EQ(parsed.code, c.code);
        EXPECT_EQ(parsed.exited_normally, c.exited);
        EXPECT_EQ(std::string(parsed.time, kestal::kTimeTextLen), "Fri Aug 21 10:15:02 2015");
    }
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

TEST(StatusExitLines, LineEndsAtNewlineOrWhereTheWriterCutIt) {
    const std::string cut(300, 'x');
    EXPECT_EQ(kestal::run_file_line_length("ab\ncd", 5), 3u);
    EXPECT_EQ(kestal::run_file_line_length("abcd", 4), 4u);
    EXPECT_EQ(kestal::run_file_line_length(cut.c_str(), cut.size()), kestal::kExitLineMax);
}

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
    for (const auto& c : cases) EXPECT_EQ(kestal::status::lock_line_holder(c.line, 0, 0x2e, 1234), c.holder) << c.line;
    EXPECT_EQ(kestal::status::lock_line_holder("6: FLOCK  ADVISORY  WRITE 812 fd:01:1234 0 EOF\n", 0xfd, 1, 1234), 812);

    EXPECT_EQ(kestal::status::find_lock_holder(0, 0x2e, 1234, "/nonexistent/locks"), -1);
}

// Only in the initial pid namespace does a lock table without a holder mean
// that nobody holds the lock.
TEST(StatusProc, InitialPidNamespaceByItsFixedNumber) {
    kestal_test::TempDir dir;
    ASSERT_EQ(::symlink("pid:[4026531836]", (dir / "initial").c_str()), 0);
    ASSERT_EQ(::symlink("pid:[4026532301]", (dir / "below").c_str()), 0);
    EXPECT_TRUE(kestal::status::in_initial_pid_namespace((dir / "initial").c_str()));
    EXPECT_FALSE(kestal::status::in_initial_pid_namespace((dir / "below").c_str()));
    EXPECT_FALSE(kestal::status::in_initial_pid_namespace((dir / "missing").c_str()));
}

TEST(StatusProc, StatTextWithParenthesesInTheName) {
    const char* text = "42 (a) b) S 7 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10 "
                       "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
    kestal::status::ProcStat stat{};
    ASSERT_TRUE(kestal::status::parse_proc_stat(text, &stat));
    EXPECT_EQ(stat.ppid, 7);
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.start_ticks, 123456u);
    EXPECT_STREQ(stat.comm, "a) b");
    // A zombie keeps its command name, cut by the kernel at 15 bytes.
    ASSERT_TRUE(kestal::status::parse_proc_stat("43 (a-longer-name) Z 7 43 43 0 -1 4227084 1 0 0 0 0 0 0 0 20 0 1 0 "
                                                "99 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0\n",
                                                &stat));
    EXPECT_EQ(stat.state, 'Z');
    EXPECT_STREQ(stat.comm, "a-longer-name");
    EXPECT_EQ(stat.start_ticks, 99u);
    EXPECT_FALSE(kestal::status::parse_proc_stat("42 (cut", &stat));
    EXPECT_FALSE(kestal::status::parse_proc_stat("42 (a) S 7 42", &stat));
}

// A child's argument vector as /proc shows it: texts joined by NULs.
std::string cmdline(std::initializer_list<const char*> args) {
    std::string text;
    for (const char* arg : args) text += std::string(arg) + '\0';
    return text;
}

TEST(StatusChildren, ArgumentVectorsOfTheLauncher) {
    auto report = std::make_unique<Report>();
    std::snprintf(report->table.process_table[0].name, kestal::kPathBufSize, "alpha");
    std::snprintf(report->table.process_table[1].name, kestal::kPathBufSize, "beta");
    report->program_count = 2;
    report->programs[0].name = report->table.process_table[0].name;
    report->programs[1].name = report->table.process_table[1].name;
    const struct {
        const char* label;
        std::string cmdline;
        int row;
        int code;
        bool debug;
        bool plugin;
    } cases[] = {
        {"plain", cmdline({"alpha"}), 0, 0, false, false},
        {"restart", cmdline({"beta", "-r", "-5", "-d"}), 1, -5, true, false},
        {"plugin", cmdline({"/data//beta", "-r", "130", "-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"}), 1,
         130, false, true},
        // binfmt_misc's emulator with argv[0] kept: the path stands twice.
        {"emulated", cmdline({"/usr/libexec/qemu-binfmt/mipsel-binfmt-P", "alpha", "alpha", "-r", "11"}), 0, 11, false,
         false},
        {"launcher", cmdline({"qemu-mipsel-static", "-L", "/sysroot", "-0", "alpha", "alpha", "-d"}), 0, 0, true, false},
        {"plugin path without its arguments", cmdline({"/data//beta"}), -1, 0, false, false},
        {"plugin arguments on a plain path", cmdline({"beta", "-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"}),
         -1, 0, false, false},
        {"other arguments", cmdline({"alpha", "--verbose"}), -1, 0, false, false},
        {"restart code 0 is never passed", cmdline({"alpha", "-r", "0"}), -1, 0, false, false},
        {"a code the launcher writes otherwise", cmdline({"alpha", "-r", "05"}), -1, 0, false, false},
        {"another program", cmdline({"killall", "-9", "--", "alpha"}), -1, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const bool taken[kestal::kMaxProcesses] = {};
        const int row = kestal::status::match_child(c.cmdline.data(), c.cmdline.size(), report.get(), taken);
        ASSERT_EQ(row, c.row);
        if (row < 0) continue;
        const auto& program = report->programs[row];
        EXPECT_EQ(program.restart_code, c.code);
        EXPECT_EQ(program.debug, c.debug);
        EXPECT_EQ(program.plugin, c.plugin);
    }
    // A row whose child is already found takes no second one.
    const bool alpha_taken[kestal::kMaxProcesses] = {true};
    const std::string alpha = cmdline({"alpha"});
    EXPECT_EQ(kestal::status::match_child(alpha.data(), alpha.size(), report.get(), alpha_taken), -1);
}

// A running supervisor's report with programs alpha and beta, both down.
std::unique_ptr<Report> running_report() {
    auto report = std::make_unique<Report>();
    report->running = kestal::status::Running::kYes;
    report->config_read = true;
    report->program_count = 2;
    std::snprintf(report->table.process_table[0].name, kestal::kPathBufSize, "alpha");
    std::snprintf(report->table.process_table[1].name, kestal::kPathBufSize, "beta");
    for (int i = 0; i < 2; ++i) {
        report->programs[i].name = report->table.process_table[static_cast<std::size_t>(i)].name;
        report->programs[i].up_seconds = -1;
    }
    report->now = 1000000;
    return report;
}

TEST(StatusRestart, TheSupervisorsDecisionForTheLastEnding) {
    const struct {
        int code;
        int exited;
        std::uint32_t segv_count;
        int plugin_mode;
        int fallback_failures;
        Restart::Kind kind;
        int delay;
        bool fallback_possible;
    } cases[] = {
        {0, 1, 0, 0, 0, Restart::kDelay, 10, false},     {5, 1, 0, 0, 0, Restart::kDelay, 10, false},
        {11, 1, 3, 0, 0, Restart::kDelay, 10, false},    {15, 0, 0, 0, 0, Restart::kDelay, 10, false},
        {11, 0, 1, 0, 0, Restart::kDelay, 60, false},    {11, 0, 2, 0, 0, Restart::kDelay, 660, false},
        {11, 0, 3, 0, 0, Restart::kDelay, 1260, false},  {11, 0, 4, 0, 0, Restart::kDelay, 7200, false},
        {11, 0, 9, 0, 0, Restart::kDelay, 7200, false},  {129, 1, 0, 0, 0, Restart::kNewPass, 0, false},
        {130, 1, 0, 0, 0, Restart::kNewPass, 0, false},  {131, 1, 0, 0, 0, Restart::kNewPass, 0, false},
        {132, 1, 0, 0, 0, Restart::kNewPass, 0, false},  {160, 1, 0, 0, 0, Restart::kNewPass, 0, false},
        {160, 0, 0, 0, 0, Restart::kDelay, 10, false},
        // The fallback may replace a restart of a plugin pass, never a new pass.
        {5, 1, 0, 1, 3, Restart::kDelay, 10, true},      {11, 0, 2, 1, 3, Restart::kDelay, 660, true},
        {5, 1, 0, 0, 3, Restart::kDelay, 10, false},     {5, 1, 0, 1, 0, Restart::kDelay, 10, false},
        {160, 1, 0, 1, 3, Restart::kNewPass, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.exited << " " << c.segv_count << " " << c.plugin_mode
                                        << " " << c.fallback_failures);
        auto report = running_report();
        report->mode_plugin = c.plugin_mode;
        report->table.plugin_fallback = kestal::PluginFallback{c.fallback_failures, 300};
        kestal::status::ProgramStatus& beta = report->programs[1];
        beta.has_last = true;
        beta.last = Ending{{"", 0}, c.code, c.exited, 999990, c.segv_count};
        const Restart restart = kestal::status::restart_after(*report, beta);
        EXPECT_EQ(restart.kind, c.kind);
        if (c.kind == Restart::kDelay) {
            EXPECT_EQ(restart.delay, c.delay);
        }
        EXPECT_EQ(restart.fallback_possible, c.fallback_possible);
    }
    // With healthy_after 0 every run is healthy: no fallback can come.
    auto report = running_report();
    report->mode_plugin = 1;
    report->table.plugin_fallback = kestal::PluginFallback{3, 0};
    report->programs[1].has_last = true;
    report->programs[1].last = Ending{{"", 0}, 5, 1, 999990, 0};
    EXPECT_FALSE(kestal::status::restart_after(*report, report->programs[1]).fallback_possible);
}

// What print_text or print_json writes, and the exit status.
struct Printed {
    std::string out;
    int status;
};

Printed print(const Report& report, bool json) {
    std::fflush(stdout);
    kestal_test::TempDir dir;
    const int saved = ::dup(1);
    const int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::close(file);
    if (json) {
        EXPECT_EQ(kestal::status::print_json(report), 0);
    } else {
        kestal::status::print_text(report);
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return Printed{kestal_test::read_file(dir / "out").value_or(""), kestal::status::exit_status(report)};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reports that differ only in data: what the report does not know, it does
// not claim.
TEST(StatusReport, NeverClaimsMoreThanItKnows) {
    const struct {
        const char* label;
        void (*change)(Report*);
        int status;
        const char* text;  // a part of the text output
        const char* json;  // a part of the JSON output
    } cases[] = {
        {"config unreadable while running", [](Report* r) { r->config_read = false; r->program_count = 0;
                                                             r->directory = Text{"/opt/x", 6}; },
         4, "  note: no readable config in /opt/x: programs unknown", "\"running\":\ttrue"},
        {"no directory line while running", [](Report* r) { r->config_read = false; r->program_count = 0; }, 4,
         "  note: the run file names no program directory: programs unknown", "\"run_file_bytes\":\t0"},
        {"no holder visible from a pid namespace below", [](Report* r) {
             r->running = kestal::status::Running::kUnknown;
             r->unseen = kestal::status::Unseen::kOtherNamespace; },
         4, "  alpha: state unknown, 0 endings", "may hide one: running state unknown"},
        {"all up", [](Report* r) { r->programs[0].up = r->programs[1].up = true; }, 0, "  alpha: up, pid 0",
         "\"started_as\":\t\"alpha\""},
        {"not reaped while the supervisor sleeps before beta's restart", [](Report* r) {
             r->programs[0].unreaped = true;
             r->programs[0].pid = 77;
             r->programs[1].has_last = true;
             r->programs[1].endings = 1;
             r->programs[1].last = Ending{{"Fri Aug 21 10:15:02 2015: beta killed by signal(11)", 51}, 11, 0,
                                          999990, 1}; },
         1, "  alpha: ended, not yet reaped: the supervisor is sleeping before beta's restart, 0 endings\n",
         "\"reaped\":\tfalse"},
        {"an ending ahead of the clock", [](Report* r) {
             r->programs[1].has_last = true;
             r->programs[1].endings = 1;
             r->programs[1].last = Ending{{"Sat Jan  1 10:00:00 2100: beta exited normally with code(3)", 59}, 3, 1,
                                          1000000 + 90061, 0}; },
         1, "  beta: down since Sat Jan  1 10:00:00 2100 (-1d 01:01:01), 1 ending", "\"down_seconds\":\t-90061"},
        {"names and directories that are not text", [](Report* r) {
             static const std::string name = "al\xfepha\x1b[31m";
             std::snprintf(r->table.process_table[0].name, kestal::kPathBufSize, "%s", name.c_str());
             r->directory = Text{"/opt/\xff", 6}; },
         1, "  al\\xfepha\\x1b[31m: down", "\"al\xef\xbf\xbdpha\\u001b[31m\""},
        {"plugin fallback on", [](Report* r) {
             r->table.plugin_fallback = kestal::PluginFallback{3, 300};
             r->mode_plugin = 1;
             r->programs[1].has_last = true;
             r->programs[1].last = Ending{{"Fri Aug 21 10:15:02 2015: beta exited normally with code(3)", 59}, 3, 1,
                                          999995, 0}; },
         1, ", plugin mode, plugin fallback after 3 failed runs shorter than 300 s, debug unknown",
         "\"plugin_fallback\":\t{\n\t\t\t\"failures\":\t3,\n\t\t\t\"healthy_after\":\t300\n\t\t}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto report = running_report();
        report->run_file = "/tmp/.uci/k.run";
        report->program_name = Text{"k", 1};
        report->run_file_bytes = 0;
        report->debug = -1;
        c.change(report.get());
        const Printed text = print(*report, false);
        EXPECT_EQ(text.status, c.status);
        EXPECT_TRUE(contains(text.out, c.text)) << text.out;
        const Printed json = print(*report, true);
        EXPECT_TRUE(contains(json.out, c.json)) << json.out;
        for (unsigned char byte : json.out) EXPECT_TRUE(byte != 0xfe && byte != 0xff) << json.out;
        for (unsigned char byte : text.out) EXPECT_TRUE(byte >= 0x20 || byte == '\n') << text.out;
    }
}

TEST(StatusRunText, CountsPerRowAndTheSegvBackOffOverAllRows) {
    kestal_test::TempDir dir;
    kestal_test::write_file(dir / "config", R"({"__watch":{"processes":[{"base":"alpha"},{"base":"beta"}]}})");
    auto report = std::make_unique<Report>();
    const std::string text = dir.path() + "\n" +
                             "Fri Aug 21 10:15:02 2015: alpha killed by signal(11)\n"
                             "Fri Aug 21 10:16:02 2015: beta killed by signal(11)\n"
                             "Fri Aug 21 10:17:02 2015: alpha exited normally with code(3)\n"
                             "Fri Aug 21 10:27:02 2015: gamma exited normally with code(3)\n"
                             "Fri Aug 21 10:37:02 2015: alpha killed by signal(11)\n";
    kestal::status::read_run_text(text.data(), text.size(), report.get());
    ASSERT_TRUE(report->config_read);
    ASSERT_EQ(report->program_count, 2);
    EXPECT_EQ(report->exit_lines, 5);
    EXPECT_EQ(report->lines_skipped, 0);
    EXPECT_FALSE(report->maybe_compacted);
    const auto& alpha = report->programs[0];
    EXPECT_EQ(alpha.endings, 3);
    EXPECT_EQ(std::string(alpha.last.line.data, alpha.last.line.len),
              "Fri Aug 21 10:37:02 2015: alpha killed by signal(11)");
    EXPECT_EQ(alpha.last.line.data, text.data() + text.size() - 53);  // read in place
    EXPECT_EQ(alpha.last.segv_count, 3u);  // beta's SIGSEGV counts too: one counter for all rows
    report->running = kestal::status::Running::kYes;
    EXPECT_EQ(kestal::status::restart_after(*report, alpha).delay, 1260);
    const auto& beta = report->programs[1];
    EXPECT_EQ(beta.endings, 1);
    EXPECT_EQ(kestal::status::restart_after(*report, beta).delay, 660);
}

}  // namespace
