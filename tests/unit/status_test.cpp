// kestal-status's readers: exit lines as the supervisor writes them, the
// lock table, /proc stat texts, the argument vectors the launcher builds,
// and the restart estimate.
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
        {"1: FLOCK  ADVISORY  WRITE 0 00:2e:1234 0 EOF\n", -1},            // holder not visible here
        {"1: -> FLOCK  ADVISORY  WRITE 900 00:2e:1234 0 EOF\n", 0},        // a waiter
        {"2: POSIX  ADVISORY  WRITE 812 00:2e:1234 0 EOF\n", 0},           // another kind of lock
        {"3: FLOCK  ADVISORY  READ 812 00:2e:1234 0 EOF\n", 0},            // shared
        {"4: FLOCK  ADVISORY  WRITE 812 00:2f:1234 0 EOF\n", 0},           // another device
        {"5: FLOCK  ADVISORY  WRITE 812 00:2e:12345 0 EOF\n", 0},          // another inode
        {"6: FLOCK  ADVISORY  WRITE 812 fd:01:1234 0 EOF\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(kestal::status::lock_line_holder(c.line, 0, 0x2e, 1234), c.holder) << c.line;
    EXPECT_EQ(kestal::status::lock_line_holder("6: FLOCK  ADVISORY  WRITE 812 fd:01:1234 0 EOF\n", 0xfd, 1, 1234), 812);

    const kestal::status::LockHolder missing = kestal::status::find_lock_holder(0, 0x2e, 1234, "/nonexistent/locks");
    EXPECT_FALSE(missing.known);
}

TEST(StatusProc, StatTextWithParenthesesInTheName) {
    const char* text = "42 (a) b) S 7 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10 "
                       "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
    kestal::status::ProcStat stat{};
    ASSERT_TRUE(kestal::status::parse_proc_stat(text, &stat));
    EXPECT_EQ(stat.ppid, 7);
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.start_ticks, 123456u);
    EXPECT_FALSE(kestal::status::parse_proc_stat("42 (cut", &stat));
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
        const char* started_as;
        int code;
        bool debug;
        bool plugin;
    } cases[] = {
        {"plain", cmdline({"alpha"}), 0, "alpha", 0, false, false},
        {"restart", cmdline({"beta", "-r", "-5", "-d"}), 1, "beta", -5, true, false},
        {"plugin", cmdline({"/data//beta", "-r", "130", "-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"}), 1,
         "/data//beta", 130, false, true},
        // binfmt_misc's emulator with argv[0] kept: the path stands twice.
        {"emulated", cmdline({"/usr/libexec/qemu-binfmt/mipsel-binfmt-P", "alpha", "alpha", "-r", "11"}), 0, "alpha",
         11, false, false},
        {"launcher", cmdline({"qemu-mipsel-static", "-L", "/sysroot", "-0", "alpha", "alpha", "-d"}), 0, "alpha", 0,
         true, false},
        {"plugin path without its arguments", cmdline({"/data//beta"}), -1, nullptr, 0, false, false},
        {"plugin arguments on a plain path", cmdline({"beta", "-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"}),
         -1, nullptr, 0, false, false},
        {"other arguments", cmdline({"alpha", "--verbose"}), -1, nullptr, 0, false, false},
        {"restart code 0 is never passed", cmdline({"alpha", "-r", "0"}), -1, nullptr, 0, false, false},
        {"another program", cmdline({"killall", "-9", "--", "alpha"}), -1, nullptr, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const bool taken[kestal::kMaxProcesses] = {};
        const int row = kestal::status::match_child(c.cmdline.data(), c.cmdline.size(), report.get(), taken);
        ASSERT_EQ(row, c.row);
        if (row < 0) continue;
        const auto& program = report->programs[row];
        EXPECT_STREQ(program.started_as, c.started_as);
        EXPECT_EQ(program.restart_code, c.code);
        EXPECT_EQ(program.debug, c.debug);
        EXPECT_EQ(program.plugin, c.plugin);
    }
    // A row whose child is already found takes no second one.
    const bool alpha_taken[kestal::kMaxProcesses] = {true};
    const std::string alpha = cmdline({"alpha"});
    EXPECT_EQ(kestal::status::match_child(alpha.data(), alpha.size(), report.get(), alpha_taken), -1);
}

TEST(StatusRestart, DelayAsTheSupervisorWorksItOut) {
    const struct {
        int code;
        int exited;
        int segv_count;
        int delay;
    } cases[] = {
        {0, 1, 0, 10},      {5, 1, 0, 10},      {11, 1, 3, 10},    {15, 0, 0, 10},   {11, 0, 1, 60},
        {11, 0, 2, 660},    {11, 0, 3, 1260},   {11, 0, 4, 7200},  {11, 0, 9, 7200}, {129, 1, 0, -1},
        {130, 1, 0, -1},    {131, 1, 0, -1},    {132, 1, 0, -1},   {160, 1, 0, -1},  {160, 0, 0, 10},
    };
    for (const auto& c : cases) {
        Ending ending{};
        ending.code = c.code;
        ending.exited_normally = c.exited;
        ending.segv_count = c.segv_count;
        EXPECT_EQ(kestal::status::restart_delay(ending), c.delay) << c.code << " " << c.exited << " " << c.segv_count;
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
    EXPECT_STREQ(alpha.last.line, "Fri Aug 21 10:37:02 2015: alpha killed by signal(11)");
    EXPECT_EQ(alpha.last.segv_count, 3);  // beta's SIGSEGV counts too: one counter for all rows
    EXPECT_EQ(kestal::status::restart_delay(alpha.last), 1260);
    const auto& beta = report->programs[1];
    EXPECT_EQ(beta.endings, 1);
    EXPECT_EQ(kestal::status::restart_delay(beta.last), 660);
}

}  // namespace
