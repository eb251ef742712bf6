// SPDX-License-Identifier: MIT
// What independent restarts ("independent_restarts": true) change, beside
// the plain mode: the real binary in a private sandbox, its clocks sped up
// by the clock shim of the tests (kSpeed times: its timers, poll timeouts and
// sleeps last a kSpeed-th), the programs in real time at the same scale.
//
//     kestal_independent_bench [MIPSEL_BINARY]
//
// - A crash-looping neighbour over a simulated day: `a` dies of SIGSEGV at
//   every start, `b` runs 300 s and exits 1. The share of the day `b` is up
//   (its runs, as it logs them on the real monotonic clock, over the day's
//   86400 / kSpeed real seconds from its first start), and the largest gap
//   between an ending of `b` in that day and the time stamp of its exit line.
//   The gap is read on the supervisor's own sped-up wall clock: every exit
//   line is seen appear in the run file (inotify) at a real moment R with its
//   stamp T, the whole seconds of A + R' * kSpeed for the moment R' <= R it
//   was stamped, A being the one offset of that supervisor's clock. So A is
//   at least T - R * kSpeed for every line, and with some hundred lines whose
//   stamps fall anywhere in their second the largest of these is A to a few
//   hundredths of a second. An ending at real E is at A + E * kSpeed on that
//   clock; the gap is its exit line's stamp less the whole second it fell in
//   (0: the stamp is the ending's second).
// - Wake-ups: the supervisor's voluntary context switches (the times it gave
//   up the processor to wait) over kWakeHours sped-up hours, per hour: with
//   one program that blocks (idle), the same with "watchdog": 86400 on its row
//   (no step due in the window) or with "unpack_timeout" (no unpack runs), and
//   with one engine under "watchdog": 60 that pings every 30 s (on the
//   sped-up scale) through NOTIFY_SOCKET.
// - With a binary given (the uClibc-ng mipsel build): its stripped size.
//
// `b` is bench_prog (static, so the clock shim does not reach it and it runs
// in real time); `a` and the engine are the tests' fake program, whose
// signals and pings do not depend on the shimmed calls.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace kestal_bench {
namespace {

using namespace kestal_e2e;
namespace fs = std::filesystem;

constexpr long long kSpeed = 600;         // a day in 144 real seconds
constexpr long long kDay = 24 * 60 * 60;  // sped-up seconds
constexpr long long kRunSeconds = 300;    // b's run
// After the day, two of the longest back-offs, so that the exit line of b's
// last ending in the day is written in the plain mode too.
constexpr long long kFollow = 2 * 7200 + 100;
constexpr int kWakeHours = 4;
constexpr int kWatchdogSeconds = 60;
constexpr int kPingSeconds = 30;
constexpr char kEventLog[] = "/tmp/fake/events";

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "kestal_independent_bench: %s\n", why.c_str());
    std::exit(1);
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// `members`: further members of "__watch", each with its leading comma.
std::string config(const std::string& rows, bool independent, const std::string& members = "") {
    return R"({"__watch":{"processes":[)" + rows + "]" + (independent ? R"(,"independent_restarts":true)" : "") +
           members + "}}";
}

// /tmp a tmpfs, as on the device (needs root): the run file and the state
// file cost no wait for a disk, which would count as a wake-up.
Sandbox::Options device_tmp() {
    Sandbox::Options options;
    if (::geteuid() == 0) options.tmp_size = 4 << 20;
    return options;
}

Sandbox::Command sped_up(std::vector<std::string> env) {
    Sandbox::Command command;
    command.under_launcher = false;
    command.preload = {KESTAL_E2E_CLOCK_SHIM};
    env.push_back("KESTAL_CLOCK_SPEED=" + std::to_string(kSpeed));
    // The stamps are read back as UTC: no summer time in the day.
    env.push_back("TZ=UTC");
    command.env = env;
    return command;
}

// ---- the crash-looping neighbour ------------------------------------------------

struct Line {
    long long seen_ns;  // real monotonic moment it was first seen in the run file
    long long stamp;    // its time stamp, seconds (as UTC)
    std::string text;   // after the stamp
};

struct Day {
    bool independent;
    std::unique_ptr<Sandbox> box;
    int watch_fd = -1;
    std::string run_file;  // host path
    std::size_t parsed = 0;
    std::vector<Line> lines;
};

// asctime's layout, read back as UTC; -1 when the line is not an exit line.
long long stamp_of(const std::string& line) {
    if (line.size() < 26 || line.compare(24, 2, ": ") != 0) return -1;
    std::tm tm{};
    const char* end = ::strptime(line.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
    if (!end || end != line.c_str() + 24) return -1;
    return static_cast<long long>(::timegm(&tm));
}

void start_day(Day& day) {
    day.box = std::make_unique<Sandbox>(device_tmp());
    Sandbox& box = *day.box;
    box.install_supervisor();
    box.write_file(std::string(kProgDir) + "/config", config(R"({"base":"a"},{"base":"b"})", day.independent));
    box.install_fake(std::string(kProgDir) + "/a");
    box.set_plan("a", std::vector<std::string>(3000, "signal 11"));
    box.write_file(std::string(kProgDir) + "/b", slurp(KESTAL_BENCH_PROG), 0755);
    box.write_file(kEventLog, "");
    // The run directory made here (the supervisor takes one that is there,
    // as on the device), so that its lines are seen from the first.
    fs::create_directories(box.host(kRunDir));
    day.run_file = box.host(kRunFile);
    day.watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (day.watch_fd < 0 ||
        ::inotify_add_watch(day.watch_fd, box.host(kRunDir).c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        fail("inotify on the run directory: " + std::string(std::strerror(errno)));
    }
    box.start(sped_up({std::string("BENCH_LOG=") + kEventLog, "BENCH_CYCLER=b",
                       "BENCH_RUN_MS=" + std::to_string(kRunSeconds * 1000 / kSpeed)}));
}

// New exit lines of the run file, with the moment they were seen.
void read_lines(Day& day) {
    const long long now = monotonic_ns();
    const std::string text = slurp(day.run_file);
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    // The first line names the directory; a last line without its newline is
    // not whole yet.
    if (!text.empty() && text.back() != '\n' && !all.empty()) all.pop_back();
    if (all.size() < day.parsed) fail("the run file was cut: the day's lines no longer fit");
    for (std::size_t i = std::max<std::size_t>(day.parsed, 1); i < all.size(); ++i) {
        const long long stamp = stamp_of(all[i]);
        if (stamp < 0) fail("not an exit line: " + all[i]);
        day.lines.push_back({now, stamp, all[i].substr(26)});
    }
    day.parsed = std::max(day.parsed, all.size());
}

struct Run {
    long long start_ns = -1, end_ns = -1;
};

struct DayFigures {
    double up_share = 0;       // of the day, in %
    std::size_t b_starts = 0;  // in the day
    std::size_t endings = 0;   // of b, in the day
    double max_gap = 0;        // sped-up seconds
    double mean_gap = 0;
};

// b's runs, from its log on the real monotonic clock, in order.
std::vector<Run> runs_of_b(const Sandbox& box) {
    std::map<int, Run> by_pid;
    std::vector<int> order;
    std::istringstream in(box.read_file(kEventLog).value_or(""));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string what, name;
        long long ns = 0;
        int pid = 0;
        if (!(words >> what >> name >> ns >> pid) || name != "b") continue;
        if (what == "start") {
            order.push_back(pid);
            by_pid[pid].start_ns = ns;
        } else if (what == "exit") {
            by_pid[pid].end_ns = ns;
        }
    }
    std::vector<Run> runs;
    for (int pid : order) runs.push_back(by_pid[pid]);
    return runs;
}

DayFigures figures_of(Day& day, double offset) {
    DayFigures f;
    std::vector<Run> runs = runs_of_b(*day.box);
    if (runs.empty()) fail("b never started:\n" + day.box->output());
    const long long day_begin = runs.front().start_ns;
    const long long day_end = day_begin + kDay * 1000000000LL / kSpeed;
    long long up_ns = 0;
    std::vector<long long> endings;
    for (const Run& run : runs) {
        if (run.start_ns >= day_end) break;
        ++f.b_starts;
        const long long end = run.end_ns < 0 ? day_end : std::min(run.end_ns, day_end);
        up_ns += end - run.start_ns;
        if (run.end_ns >= 0 && run.end_ns < day_end) endings.push_back(run.end_ns);
    }
    f.up_share = 100.0 * static_cast<double>(up_ns) / static_cast<double>(day_end - day_begin);
    std::vector<const Line*> b_lines;
    for (const Line& line : day.lines) {
        if (line.text == "b exited normally with code(1)") b_lines.push_back(&line);
    }
    if (b_lines.size() < endings.size()) {
        fail(std::to_string(endings.size()) + " endings of b in the day, only " + std::to_string(b_lines.size()) +
             " exit lines");
    }
    f.endings = endings.size();
    double total = 0;
    for (std::size_t i = 0; i < endings.size(); ++i) {
        const double ended = offset + static_cast<double>(endings[i]) / 1e9 * kSpeed;
        const double gap = static_cast<double>(b_lines[i]->stamp) - std::floor(ended);
        f.max_gap = std::max(f.max_gap, gap);
        total += gap;
    }
    if (!endings.empty()) f.mean_gap = total / static_cast<double>(endings.size());
    return f;
}

// Both modes side by side, each in its own sandbox, followed through the day
// and the longest back-off after it.
std::vector<DayFigures> play_days() {
    std::vector<Day> days(2);
    days[0].independent = false;
    days[1].independent = true;
    for (Day& day : days) start_day(day);
    const long long until = monotonic_ns() + (kDay + kFollow) * 1000000000LL / kSpeed + 2000000000LL;
    while (monotonic_ns() < until) {
        pollfd fds[2] = {{days[0].watch_fd, POLLIN, 0}, {days[1].watch_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 500);
        for (int i = 0; i < 2; ++i) {
            if (ready > 0 && !(fds[i].revents & POLLIN)) continue;
            char events[4096];
            while (::read(days[i].watch_fd, events, sizeof events) > 0) {
            }
            read_lines(days[i]);
        }
        for (Day& day : days) {
            if (!day.box->running()) fail("the supervisor ended:\n" + day.box->output());
        }
    }
    for (Day& day : days) {
        day.box->stop();
        read_lines(day);
        ::close(day.watch_fd);
    }
    // One clock offset per sandbox: each supervisor's shim counts from its own
    // first reading.
    std::vector<DayFigures> result;
    for (Day& day : days) {
        if (day.lines.empty()) fail("no exit lines:\n" + day.box->output());
        double offset = -1e300;
        for (const Line& line : day.lines) {
            offset = std::max(offset, static_cast<double>(line.stamp) - static_cast<double>(line.seen_ns) / 1e9 * kSpeed);
        }
        result.push_back(figures_of(day, offset));
    }
    return result;
}

// ---- wake-ups ---------------------------------------------------------------------

long voluntary_switches(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const long n = proc_field(slurp(task.path() / "status"), "voluntary_ctxt_switches");
        if (n > 0) total += n;
    }
    return total;
}

// The one program's case: blocking (with its row plain, under a watchdog
// whose first ping is due only after the window, or beside "unpack_timeout"),
// or an engine that pings its watchdog.
enum class WakeCase { kIdle, kIdleWatchdogRow, kIdleUnpackTimeout, kPinging };
constexpr WakeCase kWakeCases[] = {WakeCase::kIdle, WakeCase::kIdleWatchdogRow, WakeCase::kIdleUnpackTimeout,
                                   WakeCase::kPinging};
constexpr int kIdleWatchdogSeconds = 86400;  // more than the window's kWakeHours

struct Wakeups {
    std::unique_ptr<Sandbox> box;
    pid_t pid = -1;
    long before = 0;
};

void start_wakeups(Wakeups& w, bool independent, WakeCase kind) {
    w.box = std::make_unique<Sandbox>(device_tmp());
    Sandbox& box = *w.box;
    box.install_supervisor();
    if (kind == WakeCase::kPinging) {
        box.write_file(std::string(kProgDir) + "/config",
                       config(R"({"base":"engine","watchdog":)" + std::to_string(kWatchdogSeconds) + "}", independent));
        box.install_fake(std::string(kProgDir) + "/engine");
        box.set_plan("engine", {"ping " + std::to_string(kPingSeconds * 1000 / kSpeed)});
    } else {
        const std::string row = kind == WakeCase::kIdleWatchdogRow
                                    ? R"({"base":"engine","watchdog":)" + std::to_string(kIdleWatchdogSeconds) + "}"
                                    : R"({"base":"engine"})";
        const std::string members = kind == WakeCase::kIdleUnpackTimeout ? R"(,"unpack_timeout":600)" : "";
        box.write_file(std::string(kProgDir) + "/config", config(row, independent, members));
        box.write_file(std::string(kProgDir) + "/engine", slurp(KESTAL_BENCH_PROG), 0755);
        box.write_file(kEventLog, "");
    }
    box.start(sped_up({std::string("BENCH_LOG=") + kEventLog}));
}

// All at once: every case in each mode, the plain mode first; per hour.
std::vector<double> play_wakeups() {
    std::vector<Wakeups> runs(2 * std::size(kWakeCases));
    for (std::size_t i = 0; i < runs.size(); ++i) start_wakeups(runs[i], i % 2 == 1, kWakeCases[i / 2]);
    for (Wakeups& w : runs) {
        const bool started = wait_until([&] {
            return w.box->exists(std::string(kFakeDir) + "/engine.start1") ||
                   w.box->read_file(kEventLog).value_or("").find("start engine") != std::string::npos;
        });
        if (!started) fail("the engine did not start:\n" + w.box->output());
        w.pid = w.box->main_host_pid();
    }
    // Past the start-up's own switches.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (Wakeups& w : runs) w.before = voluntary_switches(w.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWakeHours * 3600LL * 1000 / kSpeed));
    std::vector<double> per_hour;
    for (Wakeups& w : runs) per_hour.push_back(static_cast<double>(voluntary_switches(w.pid) - w.before) / kWakeHours);
    for (Wakeups& w : runs) {
        const std::string output = w.box->output();
        if (output.find("missed") != std::string::npos) fail("a pinging engine was signalled:\n" + output);
        if (w.box->starts("engine").size() > 1) fail("the engine was restarted:\n" + output);
        w.box->stop();
    }
    return per_hour;
}

// ---- size ---------------------------------------------------------------------------

std::string stripped_size(const char* binary) {
    if (!binary) return "-";
    const std::string out = (fs::temp_directory_path() / ("kestal-size-" + std::to_string(::getpid()))).string();
    const std::string command = std::string("mipsel-linux-gnu-strip -o ") + sh_quote(out) + " " + sh_quote(binary);
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "kestal_independent_bench: cannot strip %s (mipsel-linux-gnu-strip: make mipsel)\n", binary);
        return "-";
    }
    struct stat st {};
    const bool ok = ::stat(out.c_str(), &st) == 0;
    fs::remove(out);
    if (!ok) fail("no stripped copy of " + std::string(binary));
    return std::to_string(st.st_size);
}

}  // namespace
}  // namespace kestal_bench

int main(int argc, char** argv) {
    using namespace kestal_bench;
    if (!kestal_e2e::Sandbox::shims_usable()) {
        std::fprintf(stderr, "kestal_independent_bench: needs the clock shim (a host build)\n");
        return 1;
    }
    const char* mipsel = argc > 1 ? argv[1] : nullptr;
    if (::geteuid() != 0) std::fprintf(stderr, "kestal_independent_bench: not root, /tmp is no tmpfs\n");
    const std::string size = stripped_size(mipsel);
    std::fprintf(stderr, "independent bench: a simulated day of each mode, %lld s\n",
                 static_cast<long long>((kDay + kFollow) / kSpeed));
    const std::vector<DayFigures> days = play_days();
    std::fprintf(stderr, "independent bench: wake-ups, %lld s\n", static_cast<long long>(kWakeHours * 3600 / kSpeed));
    const std::vector<double> wakeups = play_wakeups();

    const auto row = [](const char* metric, const char* plain, const char* independent) {
        std::printf("%-58s | %-12s | %s\n", metric, plain, independent);
    };
    // A figure of each mode, in the same format.
    const auto figures = [&](const char* metric, const char* format, double plain, double independent) {
        char a[64], b[64];
        std::snprintf(a, sizeof a, format, plain);
        std::snprintf(b, sizeof b, format, independent);
        row(metric, a, b);
    };
    row("clocks sped up 600 times", "plain", "independent_restarts");
    std::printf("%s\n", std::string(96, '-').c_str());
    figures("a dies of SIGSEGV at every start: b up, share of a day", "%.2f %%", days[0].up_share, days[1].up_share);
    figures("... b's runs of 300 s in the day", "%.0f", static_cast<double>(days[0].b_starts),
            static_cast<double>(days[1].b_starts));
    figures("... b's ending to its exit line's stamp, largest, s", "%.0f", days[0].max_gap, days[1].max_gap);
    figures("... b's ending to its exit line's stamp, mean, s", "%.1f", days[0].mean_gap, days[1].mean_gap);
    figures("wake-ups per idle hour", "%.0f", wakeups[0], wakeups[1]);
    figures("... with \"watchdog\": 86400 on the row (none due)", "%.0f", wakeups[2], wakeups[3]);
    figures("... with \"unpack_timeout\": 600 (no unpack)", "%.0f", wakeups[4], wakeups[5]);
    figures("wake-ups per hour, watchdog 60 s, ping every 30 s", "%.0f", wakeups[6], wakeups[7]);
    row("stripped size, uClibc-ng mipsel, B", size.c_str(), "(one binary)");

    // What the design promises, checked on this run's figures.
    struct Target {
        const char* what;
        double value, limit;
        bool at_least;
    };
    const double pings = (kWakeHours * 3600.0 / kPingSeconds + 1) / kWakeHours;  // the window's edge: one more
    const Target targets[] = {
        {"idle wake-ups per hour = 0, plain", wakeups[0], 0, false},
        {"idle wake-ups per hour = 0, independent", wakeups[1], 0, false},
        {"idle wake-ups per hour = 0, watchdog row, plain", wakeups[2], 0, false},
        {"idle wake-ups per hour = 0, watchdog row, independent", wakeups[3], 0, false},
        {"idle wake-ups per hour = 0, unpack_timeout, plain", wakeups[4], 0, false},
        {"idle wake-ups per hour = 0, unpack_timeout, independent", wakeups[5], 0, false},
        {"watchdog wake-ups per hour <= pings, plain", wakeups[6], pings, false},
        {"watchdog wake-ups per hour <= pings, independent", wakeups[7], pings, false},
        {"independent: largest gap <= the stamp's second, s", days[1].max_gap, 1, false},
        {"independent: b up >= 300 / 310 of the day less 1, %", days[1].up_share, 100.0 * 300 / 310 - 1, true},
    };
    std::printf("\ntargets:\n");
    int missed = 0;
    for (const Target& t : targets) {
        const bool met = t.at_least ? t.value >= t.limit : t.value <= t.limit;
        if (!met) ++missed;
        std::printf("  %-55s %8.2f against %8.2f  %s\n", t.what, t.value, t.limit, met ? "met" : "MISSED");
    }
    return missed == 0 ? 0 : 1;
}
