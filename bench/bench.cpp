// SPDX-License-Identifier: MIT
// Side-by-side benchmark: kestal-supervisor, runit (runsvdir + runsv), s6
// (s6-svscan + s6-supervise) and a floor (a bare waitpid/fork/exec loop)
// each supervise the same four compiled programs, every one in a private
// sandbox of its own (the end-to-end harness), so the machine's /tmp/.uci
// and /data are never touched and every contender runs under the same
// namespaces and mounts.
//
//     kestal_bench [--quick] [--phase memory|restarts|real-delay|startup|watchdog|state] [--tsv FILE]
//                  [--sizes FILE]
//
// Figures, each as the median and the spread (lowest to highest) of repeated
// runs:
//   - RSS and PSS of the supervisor's own processes (the programs left out)
//     at steady state, from /proc/PID/smaps_rollup;
//   - idle wake-ups: voluntary context switches of those processes over 20 s while all
//     four programs block; for kestal-supervisor also with independent
//     restarts, with a watchdog row (whose first ping is due long after the
//     window) and with "unpack_timeout", the settings that change how its
//     loop waits;
//   - restart overhead: from a program's exit to its next exec, less the
//     contender's own restart delay. runsv waits 1 s only after a run shorter
//     than 1 s, and the program runs 1.05 s, so runit adds none; s6-supervise
//     waits 1 s after every death, which is taken out; kestal-supervisor's
//     10 s sleep is cut short by the sleep shim, whose logged grant is taken
//     out;
//   - the same with kestal-supervisor's 10 s delay waited out for real (no
//     shim), plain and with independent restarts: how late its wait for the
//     restart ends, whatever it waits in (sleep, or a timer in its poll);
//   - start-up: from the exec of the supervisor to all four programs running,
//     with the open-file limit at 1024 and at 1,048,576 (or the highest hard
//     limit this process may set, when it may not raise it that far);
//   - the watchdog (kestal-supervisor alone): with "watchdog": 60 and an
//     engine that pings every 30 s, the supervisor's wake-ups and CPU time
//     over 90 s, per hour; and the time from an engine's last ping to its
//     next start once it hangs (60 s to the SIGABRT, 10 s to the restart);
//   - one write of the state file (kestal-supervisor alone), a table of four
//     programs, two of them watched: the JSON text, the temporary file and
//     the rename, timed in-process into a directory of its own.
// --sizes adds rows from a TSV file (metric, contender, value, unit), the
// stripped binary sizes that scripts/bench.sh measures. The table goes to
// stdout; --tsv writes it as TSV (metric, contender, median, low, high,
// samples, unit).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "files/protocol.h"
#include "supervisor/clock.h"
#include "supervisor/launcher.h"
#include "supervisor/state_file.h"

namespace kestal_bench {
namespace {

using namespace kestal_e2e;
namespace fs = std::filesystem;

constexpr int kPrograms = 4;
constexpr char kBenchDir[] = "/opt/kestal/bench";
constexpr char kExecStamp[] = "/opt/kestal/bench/exec_stamp";
constexpr char kEventLog[] = "/tmp/bench/events.log";
constexpr char kGrantLog[] = "/tmp/bench/grants.log";
constexpr char kCycler[] = "prog1";
constexpr int kRunMs = 1050;
constexpr long long kS6RestartDelayNs = 1000LL * 1000 * 1000;
constexpr rlim_t kLowNofile = 1024;
constexpr rlim_t kHighNofile = 1048576;
constexpr auto kIdleWindow = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(2);
constexpr long long kRealDelayNs = kestal::kRestartDelaySeconds * 1000LL * 1000 * 1000;
// A watchdog whose first ping is due long after the idle window, so that
// every wake-up in it is the loop's own.
constexpr int kIdleWatchdogSeconds = 3600;

struct Settings {
    int memory_runs = 3;    // fresh starts for memory and idle wake-ups
    int restarts = 20;      // restart samples per contender
    int real_delay_restarts = 7;  // ... with the supervisor's 10 s waited out, 11 s each
    int startup_runs = 5;   // starts per contender and open-file limit
    std::chrono::seconds idle_window = kIdleWindow;

    std::string idle_metric() const { return "idle wake-ups in " + std::to_string(idle_window.count()) + " s"; }
};

enum class Contender { kKestal, kRunit, kS6, kFloor };
constexpr Contender kContenders[] = {Contender::kKestal, Contender::kRunit, Contender::kS6, Contender::kFloor};

const char* contender_name(Contender c) {
    switch (c) {
        case Contender::kKestal: return "kestal-supervisor";
        case Contender::kRunit: return "runit";
        case Contender::kS6: return "s6";
        case Contender::kFloor: return "floor";
    }
    return "?";
}

std::string program_name(int i) { return "prog" + std::to_string(i + 1); }

// kestal-supervisor's loop policy, or the opt-in member that changes how its
// plain loop waits.
enum class Mode { kPlain, kIndependent, kWatchdogRow, kUnpackTimeout };
constexpr Mode kOptInModes[] = {Mode::kIndependent, Mode::kWatchdogRow, Mode::kUnpackTimeout};

// Appended to the metric of a figure taken in `mode`.
std::string mode_suffix(Mode mode) {
    switch (mode) {
        case Mode::kPlain: return "";
        case Mode::kIndependent: return ", independent_restarts";
        case Mode::kWatchdogRow: return ", a watchdog row";
        case Mode::kUnpackTimeout: return ", unpack_timeout";
    }
    return "?";
}

// The four programs' configuration; with a watchdog row, the last program
// has it.
std::string config_in(Mode mode) {
    std::string rows;
    for (int i = 0; i < kPrograms; ++i) {
        rows += std::string(i ? "," : "") + R"({"base":")" + program_name(i) + '"';
        if (mode == Mode::kWatchdogRow && i == kPrograms - 1) {
            rows += R"(,"watchdog":)" + std::to_string(kIdleWatchdogSeconds);
        }
        rows += '}';
    }
    std::string members;
    if (mode == Mode::kIndependent) members = R"(,"independent_restarts":true)";
    if (mode == Mode::kUnpackTimeout) members = R"(,"unpack_timeout":600)";
    return R"({"__watch":{"processes":[)" + rows + "]" + members + "}}";
}

// ---- one contender in one sandbox -----------------------------------------

struct RunPlan {
    bool cycle = false;          // prog1 exits after kRunMs, again and again
    rlim_t nofile = kLowNofile;  // open-file limit of the supervisor
    Mode mode = Mode::kPlain;    // kestal-supervisor's alone
    bool real_delay = false;     // kestal-supervisor's: its restart delay not cut short
};

RunPlan idle_in(Mode mode) {
    RunPlan plan;
    plan.mode = mode;
    return plan;
}

RunPlan cycling(Mode mode, bool real_delay) {
    RunPlan plan;
    plan.cycle = true;
    plan.mode = mode;
    plan.real_delay = real_delay;
    return plan;
}

// A contender and how it runs.
struct Entrant {
    Contender who;
    RunPlan plan;
};

// Lays out the programs the way the contender wants them and returns the
// command that starts it through exec_stamp.
Sandbox::Command prepare(Sandbox& box, Contender who, const RunPlan& plan) {
    const std::string prog = slurp(KESTAL_BENCH_PROG);
    box.write_file(kExecStamp, slurp(KESTAL_BENCH_EXEC_STAMP), 0755);
    box.write_file(kEventLog, "");

    std::vector<std::string> target;  // FILE ARGV0 [ARG]... of the supervisor
    switch (who) {
        case Contender::kKestal: {
            box.install_supervisor();
            box.write_file(std::string(kProgDir) + "/config", config_in(plan.mode));
            for (int i = 0; i < kPrograms; ++i) box.write_file(std::string(kProgDir) + "/" + program_name(i), prog, 0755);
            target = {kSupervisorPath, kSupervisorPath};
            break;
        }
        case Contender::kRunit:
        case Contender::kS6: {
            const std::string scan = std::string(kProgDir) + (who == Contender::kRunit ? "/sv" : "/s6");
            for (int i = 0; i < kPrograms; ++i) box.write_file(scan + "/" + program_name(i) + "/run", prog, 0755);
            target = who == Contender::kRunit ? std::vector<std::string>{"/usr/bin/runsvdir", "runsvdir", scan}
                                              : std::vector<std::string>{"/usr/bin/s6-svscan", "s6-svscan", scan};
            break;
        }
        case Contender::kFloor: {
            const std::string floor = std::string(kBenchDir) + "/bench_floor";
            box.write_file(floor, slurp(KESTAL_BENCH_FLOOR), 0755);
            target = {floor, floor};
            for (int i = 0; i < kPrograms; ++i) {
                const std::string path = std::string(kProgDir) + "/" + program_name(i);
                box.write_file(path, prog, 0755);
                target.push_back(path);
            }
            break;
        }
    }

    Sandbox::Command command;
    command.file = kExecStamp;
    command.argv0 = "exec_stamp";
    command.args = {kEventLog, std::to_string(plan.nofile)};
    command.args.insert(command.args.end(), target.begin(), target.end());
    command.under_launcher = false;
    command.env = {std::string("BENCH_LOG=") + kEventLog};
    if (plan.cycle) {
        command.env.push_back(std::string("BENCH_CYCLER=") + kCycler);
        command.env.push_back("BENCH_RUN_MS=" + std::to_string(kRunMs));
    }
    if (who == Contender::kKestal && plan.cycle && !plan.real_delay) {
        command.sleep_shim = true;
        command.env.push_back(std::string("KESTAL_SLEEP_GRANT_LOG=") + kGrantLog);
    }
    return command;
}

struct Event {
    std::string what;  // exec, start or exit
    std::string name;
    long long ns = 0;
};

std::vector<Event> events(const Sandbox& box) {
    std::vector<Event> result;
    std::istringstream in(box.read_file(kEventLog).value_or(""));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Event e;
        fields >> e.what;
        if (e.what != "exec") fields >> e.name;
        fields >> e.ns;
        if (fields) result.push_back(e);
    }
    return result;
}

std::size_t count_of(const std::vector<Event>& log, const std::string& what, const std::string& name = {}) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Event& e) {
        return e.what == what && (name.empty() || e.name == name);
    }));
}

bool wait_events(const Sandbox& box, const std::string& what, std::size_t count, const std::string& name = {},
                 std::chrono::milliseconds timeout = kWaitTimeout) {
    return wait_until([&] { return count_of(events(box), what, name) >= count; }, timeout);
}

// ---- the supervisor's own processes ----------------------------------------

std::string comm_of(pid_t pid) {
    std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// `root` and its descendants, less the supervised programs (named prog1..4,
// or "run" when started from a service directory).
std::vector<pid_t> supervisor_processes(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        parents[pid] = static_cast<pid_t>(status_field(pid, "PPid"));
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i]) tree.push_back(pid);
        }
    }
    std::vector<pid_t> result;
    for (pid_t pid : tree) {
        const std::string comm = comm_of(pid);
        if (comm == "run" || comm.rfind("prog", 0) == 0) continue;
        result.push_back(pid);
    }
    std::sort(result.begin(), result.end());
    return result;
}

struct Memory {
    long rss_kb = 0;
    long pss_kb = 0;
};

Memory memory_of(const std::vector<pid_t>& pids) {
    Memory total;
    for (pid_t pid : pids) {
        const std::string rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
        total.rss_kb += proc_field(rollup, "Rss");
        total.pss_kb += proc_field(rollup, "Pss");
    }
    return total;
}

// Wake-ups: the times the processes gave up the processor to wait. Being
// preempted by the rest of a busy machine (nonvoluntary switches) is no
// wake-up of theirs.
long context_switches(const std::vector<pid_t>& pids) {
    long total = 0;
    for (pid_t pid : pids) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const std::string status = slurp(task.path() / "status");
            total += proc_field(status, "voluntary_ctxt_switches");
        }
    }
    return total;
}

// ---- figures -----------------------------------------------------------------

struct Series {
    std::string metric;
    std::string contender;
    std::string unit;
    std::vector<double> samples;
};

class Results {
public:
    void add(const std::string& metric, Contender who, const std::string& unit, double value) {
        add(metric, contender_name(who), unit, value);
    }
    void add(const std::string& metric, const std::string& contender, const std::string& unit, double value) {
        for (auto& s : series_) {
            if (s.metric == metric && s.contender == contender) {
                s.samples.push_back(value);
                return;
            }
        }
        series_.push_back({metric, contender, unit, {value}});
    }
    const Series* find(const std::string& metric, const std::string& contender) const {
        for (const auto& s : series_) {
            if (s.metric == metric && s.contender == contender) return &s;
        }
        return nullptr;
    }
    std::vector<std::string> metrics() const {
        std::vector<std::string> names;
        for (const auto& s : series_) {
            if (std::find(names.begin(), names.end(), s.metric) == names.end()) names.push_back(s.metric);
        }
        return names;
    }
    const std::vector<Series>& all() const { return series_; }

private:
    std::vector<Series> series_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double low(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double high(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string number(double value) {
    char text[32];
    if (value != 0 && std::abs(value) < 10 && value != static_cast<long long>(value)) {
        std::snprintf(text, sizeof text, "%.2f", value);
    } else {
        std::snprintf(text, sizeof text, "%.0f", value);
    }
    return text;
}

std::string cell(const Series* s) {
    if (!s || s->samples.empty()) return "-";
    std::string text = number(median(s->samples));
    if (s->samples.size() > 1 && low(s->samples) != high(s->samples)) {
        text += " (" + number(low(s->samples)) + "-" + number(high(s->samples)) + ")";
    }
    return text;
}

// ---- phases ------------------------------------------------------------------

void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

void require_all_started(const Sandbox& box, Contender who) {
    if (!wait_events(box, "start", kPrograms)) {
        fail(std::string(contender_name(who)) + ": the programs did not start:\n" + box.output());
    }
}

// All contenders at once, and kestal-supervisor in each of its other modes,
// all programs blocking: memory at steady state (of the plain mode),
// then the voluntary context switches over the idle window.
void measure_memory_and_idle(Results& results, const Settings& settings) {
    std::vector<Entrant> entrants;
    for (Contender who : kContenders) entrants.push_back({who, RunPlan{}});
    for (Mode mode : kOptInModes) entrants.push_back({Contender::kKestal, idle_in(mode)});
    std::vector<std::unique_ptr<Sandbox>> boxes;
    for (const Entrant& e : entrants) {
        boxes.push_back(std::make_unique<Sandbox>());
        boxes.back()->start(prepare(*boxes.back(), e.who, e.plan));
    }
    std::vector<std::vector<pid_t>> processes;
    for (std::size_t i = 0; i < boxes.size(); ++i) require_all_started(*boxes[i], entrants[i].who);
    std::this_thread::sleep_for(kSettle);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        processes.push_back(supervisor_processes(boxes[i]->main_host_pid()));
        if (entrants[i].plan.mode != Mode::kPlain) continue;
        const Memory memory = memory_of(processes.back());
        results.add("PSS, KiB", entrants[i].who, "KiB", static_cast<double>(memory.pss_kb));
        results.add("RSS, KiB", entrants[i].who, "KiB", static_cast<double>(memory.rss_kb));
        results.add("processes", entrants[i].who, "", static_cast<double>(processes.back().size()));
    }
    std::vector<long> before;
    for (const auto& pids : processes) before.push_back(context_switches(pids));
    std::this_thread::sleep_for(settings.idle_window);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const long after = context_switches(processes[i]);
        results.add(settings.idle_metric() + mode_suffix(entrants[i].plan.mode), entrants[i].who, "",
                    static_cast<double>(after - before[i]));
        if (count_of(events(*boxes[i]), "start") != kPrograms) fail("a program was restarted while idle");
    }
}

std::vector<long long> grants(const Sandbox& box) {
    std::vector<long long> ns;
    std::istringstream in(box.read_file(kGrantLog).value_or(""));
    for (long long value; in >> value;) ns.push_back(value);
    return ns;
}

std::string restart_metric(const RunPlan& plan) {
    if (!plan.real_delay) return "restart overhead, us";
    return "restart overhead, real " + std::to_string(kestal::kRestartDelaySeconds) + " s delay" +
           mode_suffix(plan.mode) + ", us";
}

// The contender's own delay before its restart number `restart` (from 0),
// which the overhead leaves out.
long long own_delay_ns(const Entrant& entrant, const std::vector<long long>& granted, std::size_t restart) {
    switch (entrant.who) {
        case Contender::kKestal:
            if (entrant.plan.real_delay) return kRealDelayNs;
            if (restart >= granted.size()) fail("kestal-supervisor: a restart without a logged sleep");
            return granted[restart];
        case Contender::kS6: return kS6RestartDelayNs;
        case Contender::kRunit:
        case Contender::kFloor: return 0;
    }
    return 0;
}

// Restart gaps of one contender: from each exit of prog1 to its next start,
// less its own restart delay.
void add_restart_gaps(Results& results, const Entrant& entrant, const Sandbox& box, int restarts) {
    const std::vector<long long> granted = grants(box);
    long long exited = -1;
    int restart = 0;
    for (const Event& e : events(box)) {
        if (e.name != kCycler) continue;
        if (e.what == "exit") exited = e.ns;
        if (e.what != "start" || exited < 0) continue;
        const long long gap = e.ns - exited - own_delay_ns(entrant, granted, static_cast<std::size_t>(restart));
        exited = -1;
        results.add(restart_metric(entrant.plan), entrant.who, "us", static_cast<double>(gap) / 1000.0);
        if (++restart == restarts) break;
    }
}

// prog1 exits after kRunMs, again and again, under every entrant at once: on
// a shared machine whose speed drifts, all of them see the same drift. The
// starts are staggered by a quarter of the run time, so that one entrant's
// restart seldom meets another's.
void measure_restarts(Results& results, const std::vector<Entrant>& entrants, int restarts) {
    std::vector<std::unique_ptr<Sandbox>> boxes;
    for (const Entrant& e : entrants) {
        if (!boxes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs / 4));
        boxes.push_back(std::make_unique<Sandbox>());
        boxes.back()->start(prepare(*boxes.back(), e.who, e.plan));
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const long long delay_ms = entrants[i].plan.real_delay ? kRealDelayNs / 1000000 : 0;
        const auto timeout = std::chrono::milliseconds((kRunMs + delay_ms + 2000) * (restarts + 2));
        if (!wait_events(*boxes[i], "start", static_cast<std::size_t>(restarts) + 1, kCycler, timeout)) {
            fail(std::string(contender_name(entrants[i].who)) + ": too few restarts:\n" + boxes[i]->output());
        }
        add_restart_gaps(results, entrants[i], *boxes[i], restarts);
    }
}

void measure_startup(Results& results, Contender who, rlim_t nofile, const std::string& label) {
    Sandbox box;
    box.start(prepare(box, who, RunPlan{false, nofile}));
    require_all_started(box, who);
    long long exec_ns = -1;
    long long last_start = -1;
    for (const Event& e : events(box)) {
        if (e.what == "exec") exec_ns = e.ns;
        if (e.what == "start") last_start = std::max(last_start, e.ns);
    }
    if (exec_ns < 0) fail("no exec stamp");
    results.add(label, who, "ms", static_cast<double>(last_start - exec_ns) / 1e6);
}

// ---- the watchdog -------------------------------------------------------------

constexpr int kWatchdogSeconds = 60;
constexpr int kPingMs = 30 * 1000;
constexpr auto kWatchdogWindow = std::chrono::seconds(90);

// CPU time of a process so far, in nanoseconds (the scheduler's own count,
// not the clock ticks of /proc/PID/stat).
long long cpu_ns(pid_t pid) {
    long long ns = -1;
    std::istringstream(slurp("/proc/" + std::to_string(pid) + "/schedstat")) >> ns;
    return ns;
}

// One engine under a watchdog of kWatchdogSeconds, with `plan` as its plan.
void start_watched_engine(Sandbox& box, const std::vector<std::string>& plan) {
    box.install_supervisor();
    box.write_file(std::string(kProgDir) + "/config",
                   R"({"__watch":{"processes":[{"base":"engine","watchdog":)" + std::to_string(kWatchdogSeconds) +
                       "}]}}");
    box.install_fake(std::string(kProgDir) + "/engine");
    box.set_plan("engine", plan);
    Sandbox::Command command;
    command.under_launcher = false;
    box.start(command);
    if (!box.wait_starts("engine", 1)) fail("watchdog: the engine did not start:\n" + box.output());
}

double marker_seconds(const Sandbox& box, const std::string& marker) {
    struct stat st {};
    if (::stat(box.host(std::string(kFakeDir) + "/" + marker).c_str(), &st) != 0) fail("watchdog: no " + marker);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Both at once: an engine that pings every 30 s for the window, and one that
// pings once and hangs.
void measure_watchdog(Results& results) {
    const std::string ping = "ping " + std::to_string(kPingMs);
    // /tmp a tmpfs, as on the device: the state file written at each ping
    // costs no wait for a disk there.
    Sandbox::Options tmpfs;
    tmpfs.tmp_size = 4 << 20;
    Sandbox steady(tmpfs);
    start_watched_engine(steady, {ping});
    Sandbox hung;
    start_watched_engine(hung, {ping + " touch /tmp/fake/pinged sleepms 1000 noping", ping});

    const pid_t supervisor = steady.main_host_pid();
    const long switches = context_switches({supervisor});
    const long long cpu = cpu_ns(supervisor);
    std::this_thread::sleep_for(kWatchdogWindow);
    const double per_hour = 3600.0 / static_cast<double>(kWatchdogWindow.count());
    results.add("watchdog 60 s, ping every 30 s: wake-ups per hour", Contender::kKestal, "",
                static_cast<double>(context_switches({supervisor}) - switches) * per_hour);
    results.add("watchdog 60 s, ping every 30 s: CPU per hour, ms", Contender::kKestal, "ms",
                static_cast<double>(cpu_ns(supervisor) - cpu) * per_hour / 1e6);
    if (steady.output().find("missed") != std::string::npos) fail("watchdog: a pinging engine was signalled");

    if (!wait_until([&] { return hung.starts("engine").size() >= 2; }, std::chrono::seconds(kWatchdogSeconds + 40))) {
        fail("watchdog: the hung engine was not restarted:\n" + hung.output());
    }
    results.add("watchdog 60 s: last ping to running again, ms", Contender::kKestal, "ms",
                (marker_seconds(hung, "engine.start2") - marker_seconds(hung, "pinged")) * 1000);
}

// ---- the state file -------------------------------------------------------------

// Microseconds per write, the median of `batches` batches of 200 writes.
void measure_state_write(Results& results, int batches) {
    // /dev/shm: a tmpfs, as /tmp is on the device (else /tmp as it is).
    char dir[] = "/dev/shm/kestal-bench-state-XXXXXX";
    char fallback[] = "/tmp/kestal-bench-state-XXXXXX";
    const char* made = ::mkdtemp(dir);
    if (!made) made = ::mkdtemp(fallback);
    if (!made) fail("state: no temporary directory");
    const std::string run_dir = std::string(made) + "/";
    const kestal::Dirs dirs{run_dir.c_str(), run_dir.c_str()};
    static kestal::SupervisorState state{};
    state.config.process_count = kestal::kMaxProcesses;
    for (int i = 0; i < kestal::kMaxProcesses; ++i) {
        kestal::ProcessEntry& row = state.process_table[static_cast<std::size_t>(i)];
        kestal::ProgramConfig& program = state.config.programs[static_cast<std::size_t>(i)];
        std::snprintf(program.name, sizeof program.name, "kestal-prog-%d", i);
        row.pid = 1000 + i;
        row.started_ms = kestal::monotonic_ms();
        row.history.endings = i;
        std::snprintf(row.history.last_line, sizeof row.history.last_line, "Thu Dec 17 15:49:24 2026: %.64s killed by signal(11)", program.name);
        program.watchdog_seconds = i < 2 ? 60 : 0;
        row.history.last_ping_ms = row.started_ms;
    }
    state.dirs = dirs;
    kestal::open_state_file(&state, "kestal-supervisor");
    for (int batch = 0; batch < batches; ++batch) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) kestal::publish_state(&state);
        const auto spent = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
        results.add("state file write, us", Contender::kKestal, "us", spent.count() / 200);
    }
    if (state.state_file.failing) fail("state: the state file could not be written");
    fs::remove_all(made);
}

// The highest open-file limit up to 1,048,576 that this process can hand on.
rlim_t raise_nofile_hard_limit() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < kHighNofile) {
        struct rlimit wanted = {limit.rlim_cur, kHighNofile};
        if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) limit = wanted;
    }
    return std::min<rlim_t>(limit.rlim_max, kHighNofile);
}

void add_sizes(Results& results, const std::string& path) {
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string metric, contender, value, unit;
        if (!std::getline(fields, metric, '\t') || !std::getline(fields, contender, '\t') ||
            !std::getline(fields, value, '\t')) {
            continue;
        }
        std::getline(fields, unit, '\t');
        results.add(metric, contender, unit, std::atof(value.c_str()));
    }
}

// ---- output ------------------------------------------------------------------

void print_table(const Results& results) {
    std::vector<std::string> columns;
    for (Contender who : kContenders) columns.push_back(contender_name(who));
    for (const auto& s : results.all()) {
        if (std::find(columns.begin(), columns.end(), s.contender) == columns.end()) columns.push_back(s.contender);
    }
    std::size_t metric_width = 6;
    for (const auto& m : results.metrics()) metric_width = std::max(metric_width, m.size());
    std::vector<std::size_t> widths;
    for (const auto& c : columns) {
        std::size_t w = c.size();
        for (const auto& m : results.metrics()) w = std::max(w, cell(results.find(m, c)).size());
        widths.push_back(w);
    }
    // The last column is not padded, so that no line ends in blanks.
    const auto print_row = [&](const std::string& first, const auto& text_of) {
        std::printf("%-*s", static_cast<int>(metric_width), first.c_str());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const int width = i + 1 < columns.size() ? static_cast<int>(widths[i]) : 0;
            std::printf(" | %-*s", width, text_of(i).c_str());
        }
        std::printf("\n");
    };
    print_row("metric", [&](std::size_t i) { return columns[i]; });
    for (const auto& m : results.metrics()) {
        print_row(m, [&](std::size_t i) { return cell(results.find(m, columns[i])); });
    }
}

double median_of(const Results& results, const std::string& metric, const std::string& contender) {
    const Series* s = results.find(metric, contender);
    return s && !s->samples.empty() ? median(s->samples) : -1;
}

// Each target as "ours against the bound it must meet", from this run alone.
void print_targets(const Results& results, const std::string& idle_metric, const std::string& high_startup) {
    struct Target {
        std::string text;
        double ours;
        double bound;
        bool strict;  // ours < bound, else ours <= bound
    };
    const std::string ours = contender_name(Contender::kKestal);
    const double runit_pss = median_of(results, "PSS, KiB", "runit");
    std::vector<Target> targets = {
        {"PSS <= 1/3 of runit's tree, KiB", median_of(results, "PSS, KiB", ours), runit_pss / 3, false},
    };
    for (Mode mode : {Mode::kPlain, Mode::kIndependent, Mode::kWatchdogRow, Mode::kUnpackTimeout}) {
        const std::string metric = idle_metric + mode_suffix(mode);
        targets.push_back({metric + " = 0", median_of(results, metric, ours), 0, false});
    }
    const double plain_real = median_of(results, restart_metric(cycling(Mode::kPlain, true)), ours);
    const double independent_real = median_of(results, restart_metric(cycling(Mode::kIndependent, true)), ours);
    const double runit_restart = median_of(results, "restart overhead, us", "runit");
    targets.insert(targets.end(), {
        {"restart overhead <= 1.5 x floor, us", median_of(results, "restart overhead, us", ours),
         1.5 * median_of(results, "restart overhead, us", "floor"), false},
        // Either delay waited out for real; the difference is what waiting in
        // poll costs beside sleep.
        {"real delay: independent within 2 ms of plain, us",
         plain_real >= 0 && independent_real >= 0 ? std::abs(independent_real - plain_real) : -1, 2000, false},
        {"real delay: independent restart overhead < runit's, us", independent_real, runit_restart, true},
        {high_startup + " <= 2 x at 1024", median_of(results, high_startup, ours),
         2 * median_of(results, "start-up, ms, nofile 1024", ours), false},
    });
    if (results.find("watchdog 60 s, ping every 30 s: wake-ups per hour", ours)) {
        // One wake-up per ping received and per deadline due; a deadline is
        // never due while the engine pings in time.
        targets.push_back({"watchdog wake-ups per hour <= pings per hour", median_of(results,
                           "watchdog 60 s, ping every 30 s: wake-ups per hour", ours), 3600.0 * 1000 / kPingMs, false});
        targets.push_back({"watchdog: last ping to running again <= 60 + 10 + 1 s, ms",
                           median_of(results, "watchdog 60 s: last ping to running again, ms", ours),
                           (kWatchdogSeconds + 11.0) * 1000, false});
    }
    for (const char* arch : {"x86_64", "mipsel"}) {
        const std::string metric = std::string("size ") + arch + ": the one supervising binary, B";
        if (results.find(metric, ours)) {
            targets.push_back({std::string(arch) + " stripped size < runit's runsv, B", median_of(results, metric, ours),
                               median_of(results, metric, "runit"), true});
        }
    }
    std::size_t text_width = 0;
    for (const auto& t : targets) text_width = std::max(text_width, t.text.size());
    std::printf("\ntargets (medians of this run):\n");
    for (const auto& t : targets) {
        const bool measured = t.ours >= 0 && t.bound >= 0;
        const bool met = measured && (t.strict ? t.ours < t.bound : t.ours <= t.bound);
        std::printf("  %-*s %10s against %10s  %s\n", static_cast<int>(text_width), t.text.c_str(),
                    measured ? number(t.ours).c_str() : "-",
                    measured ? number(t.bound).c_str() : "-", !measured ? "not measured" : met ? "met" : "MISSED");
    }
}

void write_tsv(const Results& results, const std::string& path) {
    std::ofstream out(path);
    out << "metric\tcontender\tmedian\tlow\thigh\tsamples\tunit\n";
    for (const auto& s : results.all()) {
        out << s.metric << '\t' << s.contender << '\t' << median(s.samples) << '\t' << low(s.samples) << '\t'
            << high(s.samples) << '\t' << s.samples.size() << '\t' << s.unit << '\n';
    }
    if (!out) fail("cannot write " + path);
}

}  // namespace
}  // namespace kestal_bench

int main(int argc, char** argv) {
    using namespace kestal_bench;
    Settings settings;
    std::string tsv_path;
    std::string sizes_path;
    std::string phase;  // empty: all
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            settings = Settings{1, 4, 2, 2, std::chrono::seconds(5)};
        } else if (arg == "--tsv" && i + 1 < argc) {
            tsv_path = argv[++i];
        } else if (arg == "--sizes" && i + 1 < argc) {
            sizes_path = argv[++i];
        } else if (arg == "--phase" && i + 1 < argc) {
            phase = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: kestal_bench [--quick] [--phase memory|restarts|real-delay|startup|watchdog|state] "
                         "[--tsv FILE] [--sizes FILE]\n");
            return 2;
        }
    }
    for (const char* peer : {"/usr/bin/runsvdir", "/usr/bin/runsv", "/usr/bin/s6-svscan", "/usr/bin/s6-supervise"}) {
        if (phase != "watchdog" && phase != "state" && phase != "real-delay" && ::access(peer, X_OK) != 0) {
            fail(std::string(peer) + " is missing (apt-get install runit s6)");
        }
    }

    Results results;
    const auto wanted = [&](const char* name) { return phase.empty() || phase == name; };
    for (int run = 0; wanted("memory") && run < settings.memory_runs; ++run) {
        std::fprintf(stderr, "bench: memory and idle wake-ups, run %d of %d\n", run + 1, settings.memory_runs);
        measure_memory_and_idle(results, settings);
    }
    if (wanted("restarts")) {
        std::fprintf(stderr, "bench: restarts, all contenders at once\n");
        std::vector<Entrant> entrants;
        for (Contender who : kContenders) entrants.push_back({who, cycling(Mode::kPlain, false)});
        measure_restarts(results, entrants, settings.restarts);
    }
    if (wanted("real-delay")) {
        std::fprintf(stderr, "bench: restarts after a real %d s delay, both loop policies at once, %d s\n",
                     kestal::kRestartDelaySeconds,
                     static_cast<int>(settings.real_delay_restarts * (kRunMs + kRealDelayNs / 1000000) / 1000));
        measure_restarts(results, {{Contender::kKestal, cycling(Mode::kPlain, true)},
                                   {Contender::kKestal, cycling(Mode::kIndependent, true)}},
                         settings.real_delay_restarts);
    }
    const rlim_t high_nofile = raise_nofile_hard_limit();
    const std::string high_startup = "start-up, ms, nofile " + std::to_string(high_nofile);
    // One start of each contender and limit in turn, so that drift spreads evenly.
    for (int run = 0; wanted("startup") && run < settings.startup_runs; ++run) {
        std::fprintf(stderr, "bench: start-up, run %d of %d\n", run + 1, settings.startup_runs);
        for (Contender who : kContenders) {
            measure_startup(results, who, kLowNofile, "start-up, ms, nofile 1024");
            measure_startup(results, who, high_nofile, high_startup);
        }
    }
    if (wanted("state")) {
        std::fprintf(stderr, "bench: state file writes\n");
        measure_state_write(results, 25);
    }
    if (wanted("watchdog")) {
        std::fprintf(stderr, "bench: the watchdog, %lld s\n", static_cast<long long>(kWatchdogWindow.count()));
        measure_watchdog(results);
    }
    if (!sizes_path.empty()) add_sizes(results, sizes_path);

    print_table(results);
    if (wanted("startup") && high_nofile < kHighNofile) {
        std::printf("\nnote: the open-file limit could not be raised to %lu here (hard limit %lu; raising it needs\n"
                    "CAP_SYS_RESOURCE), so the high start-up row runs at %lu.\n",
                    static_cast<unsigned long>(kHighNofile), static_cast<unsigned long>(high_nofile),
                    static_cast<unsigned long>(high_nofile));
    }
    print_targets(results, settings.idle_metric(), high_startup);
    if (!tsv_path.empty()) write_tsv(results, tsv_path);
    return 0;
}
