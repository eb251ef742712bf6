// Soak run: the real supervisor in the end-to-end sandbox goes through 10 000
// restart cycles (a program that exits 1 at once, restart delays shortened by
// the sleep shim) and 1 000 full boot passes (a program that exits 160). Its
// open descriptors, VmRSS and the zombies in the sandbox are taken while it
// waits, before the first cycle, after the first 1 % and at the end.
// Descriptors and zombies must not grow at all. VmRSS grows in the first
// cycles, as the cycle touches pages of code and data for the first time (the
// restart path, the time-zone data of the first exit line); from the first 1 %
// to the end it may grow by at most 64 kB, which 9 900 cycles leaking 8 bytes
// each would already exceed.
//
// Not part of ctest: `make soak`. The figures are printed and written to
// KESTAL_SOAK_REPORT for RELIABILITY.md.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_soak {
namespace {

using namespace kestal_e2e;
namespace fs = std::filesystem;

constexpr long kRssToleranceKb = 64;
constexpr auto kPhaseTimeout = std::chrono::seconds(200);  // within the sandbox's lifetime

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
// the end to take the figures.
void soak(const std::string& phase, long count, int code) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the sleep shim";
    const long warm = count / 100;
    Sandbox sandbox;
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config_for({"soaker"}));
    sandbox.write_file(std::string(kProgDir) + "/soaker", slurp(KESTAL_SOAK_PROG), 0755);
    sandbox.write_file("/tmp/fake/soaker.soak", std::to_string(count) + " " + std::to_string(code) + " 1 " +
                                                    std::to_string(warm + 1) + "\n");
    Sandbox::Command command;
    command.sleep_shim = true;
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
    std::snprintf(time_line, sizeof time_line, "%s: %ld endings in %.1f s (%.2f ms each), run file %zu bytes at the end",
                  phase.c_str(), count, seconds, 1000.0 * seconds / static_cast<double>(count), run_file.size());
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

TEST(Soak, OneThousandFullPasses) { soak("full passes (exit 160)", 1000, 160); }

// Prints the figures and writes them as markdown for RELIABILITY.md.
class Report : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_rows.empty()) return;
        std::printf("\n%-26s %8s %5s %10s %8s\n", "phase", "after", "fds", "VmRSS kB", "zombies");
        for (const auto& r : g_rows) {
            std::printf("%-26s %8ld %5ld %10ld %8ld\n", r.phase.c_str(), r.after, r.fds, r.rss_kb, r.zombies);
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
