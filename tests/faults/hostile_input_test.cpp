// SPDX-License-Identifier: MIT
// Hostile input: a configuration of 10 MB, deeply nested JSON, names with
// newlines, 4095-character names, a boot-check record of 10 000 members. No
// crash, the documented outcome, and a bounded peak of memory (VmHWM of the
// supervisor, printed; only a generous ceiling is asserted).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "fault_support.h"

namespace kestal_faults {
namespace {

// Measured here at 1.2 to 3.1 MB of peak resident memory for these inputs
// (the C library and cJSON mapped included; the board's static build runs in
// under 600 kB). Twice the highest leaves room for another C library's
// mappings, and a reader that took a 10 MB file in whole still shows.
constexpr long kMemoryCeilingKb = 6 * 1024;
// This is 10,485,760 bytes. The padded configuration uses it as the length of one string member
// and the list of entries as the size to reach, so both files come out a little larger.
constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;

// With a value in ends_with_output, the supervisor must end by itself and starts is not looked at;
// without one, it must keep running and starts is compared in full. The table fills the fields by
// position, so their order must match the rows.
struct HostileCase {
    const char* label;
    const char* fault;
    const char* held;
    std::vector<std::string> programs;                  // installed as fake programs, beside the supervisor
    std::function<void(const Sandbox&)> plant;          // the hostile input
    std::optional<std::string> ends_with_output;        // start-up or supervision ends with exactly this
    std::map<std::string, std::vector<Argv>> starts;    // or: these starts happen
    std::function<void(const Sandbox&)> check;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; otherwise it
// would show the struct's raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

// Both are paths inside the sandbox: the helper is copied to the first and writes its report to
// the second.
constexpr char kPeakRss[] = "/run/kestal-e2e/peak_rss";
constexpr char kPeakReport[] = "/run/kestal-e2e/peak.kb";

TEST_P(HostileInput, NoCrashAndBoundedMemory) {
    if (!runs_natively()) GTEST_SKIP() << "needs this machine's helpers";
    const HostileCase& c = GetParam();
    record_fault(c.fault, c.held);
    Sandbox sandbox;
    install_programs(sandbox, c.programs);
    install_unpack_tool(sandbox);
    // The input must be in place before the start, so that the supervisor meets it from its first
    // read on.
    c.plant(sandbox);

    // Stays -1 when no figure is obtained, so the check for a positive peak below fails instead of
    // passing on a missing measurement.
    long peak_kb = -1;
    Sandbox::Command command;
    if (c.ends_with_output) {
        // A supervisor that ends has its peak noted by the helper it runs under.
        sandbox.write_file(kPeakRss, slurp(KESTAL_FAULT_PEAK_RSS), 0755);
        command.file = kPeakRss;
        command.argv0 = "peak_rss";
        // The helper takes REPORT FILE ARGV0: the supervisor's path appears twice, once as the
        // file to execute and once as its argv[0].
        command.args = {kPeakReport, kSupervisorPath, kSupervisorPath};
        sandbox.start(command);
        // The helper writes the report after its child has ended, so this wait must come before
        // the report is read. It also passes the child's status on: a supervisor killed by SIGSEGV
        // would show here as 128 + 11 = 139.
        EXPECT_EQ(sandbox.wait_exit(), 0);
        EXPECT_EQ(sandbox.output(), *c.ends_with_output);
        peak_kb = std::atol(sandbox.read_file(kPeakReport).value_or("-1").c_str());
    } else {
        command.sleep_shim = Sandbox::shims_usable();
        sandbox.start(command);
        // Waits for every program to reach its number of starts before anything is compared; the
        // next loop then checks the exact argument vectors, so a surplus start fails too.
        for (const auto& [name, starts] : c.starts) {
            ASSERT_TRUE(sandbox.wait_starts(name, starts.size())) << name << "\n" << sandbox.output();
        }
        for (const auto& [name, starts] : c.starts) EXPECT_EQ(argvs(sandbox, name), starts) << name;
        const pid_t supervisor = sandbox.main_host_pid();
        ASSERT_GT(supervisor, 0);
        // VmHWM is a high-water mark, so one reading after the starts still covers the earlier
        // parsing of the input. It has to be read while the supervisor lives, as a process that
        // has ended no longer reports it.
        peak_kb = status_field(supervisor, "VmHWM");
        EXPECT_TRUE(sandbox.running());
    }
    // Some rows pass nullptr here, and calling an empty std::function would throw.
    if (c.check) c.check(sandbox);
    std::printf("  %s: supervisor peak %ld kB\n", c.label, peak_kb);
    EXPECT_GT(peak_kb, 0);
    if (KESTAL_FAULT_MEMORY_BOUND) {
        EXPECT_LT(peak_kb, kMemoryCeilingKb);
    }
}

// The brackets are never closed: nested('[', 3) gives "[[[". A parser that recurses goes down the
// full depth before it can find the text incomplete.
std::string nested(char open, std::size_t depth) { return std::string(depth, open); }

// A record of `members` members before "plugindata":1, so that the gate walks
// them all.
std::string wide_record(int members) {
    std::string record = R"({"version":"4.9.08.2")";
    for (int i = 0; i < members; ++i) record += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    return record + R"(,"plugindata":1})";
}

std::string ten_megabyte_config() {
    // Takes off the closing brace to append one more member and puts it back after the padding.
    // This needs config_for to end its text with that brace, without a newline behind it.
    std::string config = config_for({"alpha"});
    config.pop_back();
    config += ",\"padding\":\"" + std::string(kTenMegabytes, 'p') + "\"}";
    return config;
}

// 10 MB of entries; the table takes the first four.
std::string ten_megabytes_of_entries() {
    std::string config = R"({"__watch":{"processes":[{"base":"alpha"},{"base":"beta"})";
    while (config.size() < kTenMegabytes) config += R"(,{"base":"alpha"})";
    return config + "]}}";
}

const std::string kNewlineName = "al\npha";
const std::string kLongName(4095, 'n');
// One plan line: the program copies the package into place, then exits with 131, which makes the
// supervisor install it and restart the program with "-r 131".
const std::string kPackageThenExit131 = drop_package() + "exit 131";

INSTANTIATE_TEST_SUITE_P(
    Input, HostileInput,
    ::testing::Values(
        HostileCase{"TenMegabyteConfig", "a configuration of 10 MB (one program and a 10 MB string member)",
                    "refused as too large: \"failed to init daemon\", status 0; peak memory below 6 MB", {"alpha"},
                    [](const Sandbox& s) { s.write_file("/opt/kestal/config", ten_megabyte_config()); },
                    std::string("failed to init daemon\n"), {}, nullptr},
        HostileCase{"TenMegabytesOfEntries", "a configuration of 10 MB of program entries (about 800 000)",
                    "refused as too large: \"failed to init daemon\", status 0; peak memory below 6 MB",
                    {"alpha", "beta"},
                    [](const Sandbox& s) { s.write_file("/opt/kestal/config", ten_megabytes_of_entries()); },
                    std::string("failed to init daemon\n"), {}, nullptr},
        HostileCase{"DeeplyNestedConfig", "a configuration of 100 000 nested '['",
                    "\"failed to init daemon\", status 0; no stack overflow", {"alpha"},
                    [](const Sandbox& s) { s.write_file("/opt/kestal/config", nested('[', 100000)); },
                    std::string("failed to init daemon\n"), {}, nullptr},
        HostileCase{"DeeplyNestedRecord", "a boot-check record of 100 000 nested '{\"a\":', then an update (131)",
                    "the record counts as none (normal mode) and the update replaces it with a fresh record; "
                    "peak memory stays below 6 MB",
                    {"alpha"},
                    [](const Sandbox& s) {
                        // Each level is an object whose only member opens the next one; no value
                        // and no closing brace ever follow, so the record is not valid JSON.
                        std::string record;
                        for (int i = 0; i < 100000; ++i) record += "{\"a\":";
                        s.write_file(kRecord, record);
                        s.write_file(kPackageSource, "package");
                        // The plan has a single line, for the first start. The restarted instance
                        // has none and the case expects no third start.
                        s.set_plan("alpha", {kPackageThenExit131});
                    },
                    std::nullopt, {{"alpha", {{"alpha"}, {"alpha", "-r", "131"}}}},
                    [](const Sandbox& s) {
                        EXPECT_TRUE(same_text(s.read_file(kRecord), R"({"version":"4.9.08.2","luadata":1})"));
                    }},
        HostileCase{"RecordOfTenThousandMembers",
                    "a boot-check record of 10 000 members with \"plugindata\":1 last, then an update (131)",
                    "plugin mode is found behind them all; the update appends \"luadata\":1 behind all of them; "
                    "peak memory stays below 6 MB",
                    {"alpha"},
                    [](const Sandbox& s) {
                        // Plugin mode is expected here, so the program is also installed under
                        // /data.
                        s.install_fake("/data/alpha");
                        s.write_file(kRecord, wide_record(10000));
                        s.write_file(kPackageSource, "package");
                        s.set_plan("alpha", {kPackageThenExit131});
                    },
                    std::nullopt,
                    {{"alpha", {plugin_argv("alpha"), plugin_argv("alpha", {"-r", "131"})}}},
                    [](const Sandbox& s) {
                        std::string expected = wide_record(10000);
                        // size() - 1 is the position of the closing brace, so the new member lands
                        // just before it: ...,"plugindata":1} becomes
                        // ...,"plugindata":1,"luadata":1}.
                        expected.insert(expected.size() - 1, ",\"luadata\":1");
                        EXPECT_TRUE(same_text(s.read_file(kRecord), expected));
                    }},
        HostileCase{"RecordOfTenMegabytes",
                    "a boot-check record of 10 MB (about 800 000 members, \"plugindata\":1 last), then an "
                    "update (131)",
                    "it counts as no record (normal mode) at every pass and the update replaces it with a fresh "
                    "record; peak memory stays below 6 MB",
                    {"alpha"},
                    [](const Sandbox& s) {
                        // Set up like the case of 10 000 members except for the record's size, yet
                        // the expected starts are the plain ones: a supervisor that still acted on
                        // "plugindata" would show other arguments.
                        s.install_fake("/data/alpha");
                        s.write_file(kRecord, wide_record(800000));
                        s.write_file(kPackageSource, "package");
                        s.set_plan("alpha", {kPackageThenExit131});
                    },
                    std::nullopt, {{"alpha", {{"alpha"}, {"alpha", "-r", "131"}}}},
                    [](const Sandbox& s) {
                        EXPECT_TRUE(same_text(s.read_file(kRecord), R"({"version":"4.9.08.2","luadata":1})"));
                    }},
        HostileCase{"NamesWithNewlines", "program names with a newline and a tab",
                    "they are started, restarted and logged under their exact names", {kNewlineName, "be\tta"},
                    [](const Sandbox& s) { s.set_plan(kNewlineName, {"exit 3"}); }, std::nullopt,
                    {{kNewlineName, {{kNewlineName}, {kNewlineName, "-r", "3"}}}, {"be\tta", {{"be\tta"}}}},
                    [](const Sandbox& s) {
                        // Searches the whole text, because the newline in the name spreads this
                        // one entry over two lines. The leading ": " pins the start of the name,
                        // so a name cut at the front would not match.
                        EXPECT_NE(s.read_file(kRunFile).value_or("").find(": al\npha exited normally with code(3)\n"),
                                  std::string::npos);
                    }},
        HostileCase{"NameOf4095Characters", "a program name of 4095 characters (the longest a row holds)",
                    "its exec fails (name too long), the boot fails and the supervisor ends with status 0; the run "
                    "file's exit line is cut at 255 characters",
                    {},
                    [](const Sandbox& s) { s.write_file("/opt/kestal/config", config_for({kLongName})); },
                    "failed to exec " + kLongName + ", error is File name too long\nfailed for normal boot, exit\n",
                    {},
                    [](const Sandbox& s) {
                        const auto lines = lines_of(s.read_file(kRunFile).value_or(""));
                        // Two lines are expected, the exit line second. The assertion also guards
                        // the index below, though it leaves only this lambda, not the test.
                        ASSERT_EQ(lines.size(), 2u);
                        // The name alone has 4095 characters, so a line of 255 shows that the
                        // entry was cut and not dropped.
                        EXPECT_EQ(lines[1].size(), 255u);
                    }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_faults
