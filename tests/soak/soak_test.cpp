// SPDX-License-Identifier: MIT
// Soak run: the real supervisor in the end-to-end sandbox goes through 10 000
// restart cycles (a program that exits 1 at once, restart delays shortened by
// the sleep shim) and 1 000 full boot passes (a program that exits 160, the
// pause between passes cut short by a shim). Its open descriptors, VmRSS and
// the zombies in the sandbox are taken while it waits, before the first
// cycle, after the first 1 % and at the end.
// Descriptors and zombies must not grow at all. VmRSS grows in the first
// cycles, as the cycle touches pages of code and data for the first time (the
// restart path, the time-zone data of the first exit line); from the first 1 %
// to the end it may grow by at most 64 kB, which 9 900 cycles leaking 8 bytes
// each would already exceed.
//
// Then a program that exits 160 at every start runs for a few seconds in real
// time, for the pace of the passes and their CPU time (figures only). Each
// phase also gives the size of the run file at its end.
//
// Not part of ctest: `make soak`. The figures are printed and written to
// KESTAL_SOAK_REPORT for RELIABILITY.md.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_soak {
namespace {

using namespace kestal_e2e;
namespace fs = std::filesystem;

constexpr long kRssToleranceKb = 64;
// A phase of 10 000 cycles takes about a minute on an idle machine and five
// or more on 2 busy cores (seen: 25 ms a cycle beside a CPU and a disk hog);
// the sandbox lives a little longer than the longest wait.
constexpr auto kPhaseTimeout = std::chrono::seconds(1500);
constexpr unsigned kSoakSandboxLifetimeSeconds = 1600;

struct Figures {
    std::string phase;
    long after = 0;  // cycles done
    long fds = 0;
    long rss_kb = 0;
    long zombies = 0;
};

std::vector<Figures> g_rows;
std::vector<std::string> g_times;

// Zombies among the processes that share the supervisor's pid namespace.
long zombies_beside(pid_t supervisor) {
    std::error_code ec;
    const auto ns = fs::read_symlink("/proc/" + std::to_string(supervisor) + "/ns/pid", ec);
    long zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec2;
        if (fs::read_symlink(entry.path() / "ns/pid", ec2) != ns || ec2) continue;
        const std::string stat = slurp(entry.path() / "stat");
        const std::size_t close = stat.rfind(") ");
        if (close != std::string::npos && stat[close + 2] == 'Z') ++zombies;
    }
    return zombies;
}

Figures take(const std::string& phase, long after, pid_t supervisor) {
    Figures f;
    f.phase = phase;
    f.after = after;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(supervisor) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++f.fds;
    }
    f.rss_kb = status_field(supervisor, "VmRSS");
    f.zombies = zombies_beside(supervisor);
    g_rows.push_back(f);
    return f;
}

// Runs `count` endings with exit `code`, holding at start 1, after 1 % and at
// the end to take the figures. `preload`: further shims for the supervisor.
void soak(const std::string& phase, long count, int code, const std::vector<std::string>& preload = {}) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the sleep shim";
    const long warm = count / 100;
    Sandbox::Options options;
    options.lifetime_seconds = kSoakSandboxLifetimeSeconds;
    Sandbox sandbox(options);
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config_for({"soaker"}));
    sandbox.write_file(std::string(kProgDir) + "/soaker", slurp(KESTAL_SOAK_PROG), 0755);
    sandbox.write_file("/tmp/fake/soaker.soak", std::to_string(count) + " " + std::to_string(code) + " 1 " +
                                                    std::to_string(warm + 1) + "\n");
    Sandbox::Command command;
    command.sleep_shim = true;
    command.preload = preload;
    const auto begun = std::chrono::steady_clock::now();
    sandbox.start(command);

    pid_t supervisor = -1;
    ASSERT_TRUE(wait_until([&] { return (supervisor = sandbox.host_pid(sandbox.main_pid())) > 0; }));
    std::vector<Figures> taken;
    for (long hold : {1L, warm + 1, count + 1}) {
        const std::string held = "/tmp/fake/soaker.held" + std::to_string(hold);
        ASSERT_TRUE(wait_until([&] { return sandbox.exists(held); }, kPhaseTimeout))
            << phase << ": no start " << hold << "\n" << sandbox.output().substr(0, 2000);
        ASSERT_TRUE(sandbox.running());
        taken.push_back(take(phase, hold - 1, supervisor));
        sandbox.write_file("/tmp/fake/soaker.go" + std::to_string(hold), "");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const std::string run_file = sandbox.read_file(kRunFile).value_or("");
    char time_line[200];
    std::snprintf(time_line, sizeof time_line,
                  "%s: %ld endings in %.1f s (%.2f ms each), run file %zu bytes at the end", phase.c_str(), count,
                  seconds, 1000.0 * seconds / static_cast<double>(count), run_file.size());
    g_times.push_back(time_line);

    const Figures& first = taken.front();
    const Figures& last = taken.back();
    EXPECT_LE(last.fds, first.fds) << phase << ": descriptors grew";
    EXPECT_LE(last.zombies, first.zombies) << phase << ": zombies grew";
    EXPECT_LE(last.rss_kb, taken[1].rss_kb + kRssToleranceKb) << phase << ": VmRSS grew after the first 1 %";
    // The same supervisor went through every ending and logged each one; the
    // run file holds the newest of them, within its 64 KiB.
    EXPECT_EQ(sandbox.host_pid(sandbox.main_pid()), supervisor);
    const std::string line_end = " exited normally with code(" + std::to_string(code) + ")";
    const std::vector<std::string> lines = lines_of(run_file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kProgDir);
    long logged = 0;
    for (const auto& line : lines) {
        if (line.size() > line_end.size() && line.compare(line.size() - line_end.size(), line_end.size(), line_end) == 0) {
            ++logged;
        }
    }
    EXPECT_LE(run_file.size(), 64u * 1024u);
    const std::size_t line_size = lines.back().size() + 1;
    EXPECT_EQ(static_cast<std::size_t>(logged),
              exit_lines_kept(lines.front().size() + 1, line_size, static_cast<std::size_t>(count)));
}

TEST(Soak, TenThousandRestartCycles) { soak("restart cycles (exit 1)", 10000, 1); }

// The pause of a second between passes is cut short here (pace_shim.c): the
// phase is about what passes leave behind, not about their pace.
TEST(Soak, OneThousandFullPasses) {
    soak("full passes (exit 160, pause cut short)", 1000, 160, {KESTAL_SOAK_PACE_SHIM});
}

// CPU time of a one-threaded process, in seconds, to the nanosecond
// (/proc/PID/schedstat), and that of its children it has waited for, to the
// clock tick (/proc/PID/stat).
std::pair<double, double> cpu_seconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const double own = std::atof(slurp(dir + "/schedstat").c_str()) / 1e9;
    const std::string stat = slurp(dir + "/stat");
    std::istringstream in(stat.substr(stat.rfind(") ") + 2));  // from the third field, the state, on
    std::vector<long> fields;
    std::string field;
    for (int i = 0; i < 15 && in >> field; ++i) fields.push_back(std::atol(field.c_str()));
    if (fields.size() < 15) return {own, -1};
    return {own, static_cast<double>(fields[13] + fields[14]) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

constexpr auto kLoopTime = std::chrono::seconds(5);

// A program that exits 160 at every start, in real time: how many passes a
// second, and at what CPU cost. Figures only.
TEST(Soak, FullPassesInRealTime) {
    const std::string phase = "full passes in real time (exit 160)";
    Sandbox sandbox;
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config_for({"soaker"}));
    sandbox.write_file(std::string(kProgDir) + "/soaker", slurp(KESTAL_SOAK_PROG), 0755);
    sandbox.write_file("/tmp/fake/soaker.soak", "100000000 160 1\n");
    sandbox.start({});

    const pid_t supervisor = sandbox.main_host_pid();
    ASSERT_GT(supervisor, 0) << sandbox.output();
    ASSERT_TRUE(wait_until([&] { return sandbox.exists("/tmp/fake/soaker.held1"); })) << sandbox.output();
    const auto cpu_before = cpu_seconds(supervisor);
    const auto begun = std::chrono::steady_clock::now();
    sandbox.write_file("/tmp/fake/soaker.go1", "");
    std::this_thread::sleep_for(kLoopTime);
    const auto cpu_after = cpu_seconds(supervisor);
    const long passes = std::atol(sandbox.read_file("/tmp/fake/soaker.count").value_or("1").c_str()) - 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_TRUE(sandbox.running()) << sandbox.output();

    const double own = cpu_after.first - cpu_before.first;
    const double children = cpu_after.second - cpu_before.second;
    char line[300];
    std::snprintf(line, sizeof line,
                  "%s: %ld passes in %.1f s (%.1f a second); supervisor CPU time %.1f ms (%.2f %% of one core), "
                  "%.2f s more in the ended killall and program runs; run file %zu bytes at the end",
                  phase.c_str(), passes, seconds, static_cast<double>(passes) / seconds, 1000 * own,
                  100.0 * own / seconds,
                  children, sandbox.read_file(kRunFile).value_or("").size());
    g_times.push_back(line);
    EXPECT_GT(passes, 0);
}

// Prints the figures and writes them as markdown for RELIABILITY.md.
class Report : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_rows.empty() && g_times.empty()) return;
        std::printf("\n%-40s %8s %5s %10s %8s\n", "phase", "after", "fds", "VmRSS kB", "zombies");
        for (const auto& r : g_rows) {
            std::printf("%-40s %8ld %5ld %10ld %8ld\n", r.phase.c_str(), r.after, r.fds, r.rss_kb, r.zombies);
        }
        for (const auto& t : g_times) std::printf("%s\n", t.c_str());
        std::printf("Descriptors and zombies may not grow; VmRSS may grow by %ld kB from the first 1 %% to the end\n"
                    "(its growth before that is pages first touched by the cycle itself).\n",
                    kRssToleranceKb);

        std::ofstream md(KESTAL_SOAK_REPORT);
        const std::time_t now = std::time(nullptr);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
        md << "Soak run of " << date << " (`make soak`, "
           << (::testing::UnitTest::GetInstance()->Passed() ? "passed" : "**failed**")
           << "): the supervisor's figures while it waits, before the first ending, after 1 % and at the end. "
           << "Descriptors and zombies may not grow; VmRSS may grow by " << kRssToleranceKb
           << " kB from the first 1 % to the end (before that, the cycle touches its own pages for the first "
           << "time).\n\n";
        md << "| Phase | After endings | Open descriptors | VmRSS kB | Zombies in the sandbox |\n|---|---|---|---|---|\n";
        for (const auto& r : g_rows) {
            md << "| " << r.phase << " | " << r.after << " | " << r.fds << " | " << r.rss_kb << " | " << r.zombies
               << " |\n";
        }
        md << "\n";
        for (const auto& t : g_times) md << "- " << t << "\n";
    }
};

const auto* const kReport = ::testing::AddGlobalTestEnvironment(new Report);

}  // namespace
}  // namespace kestal_soak
