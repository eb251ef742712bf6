// SPDX-License-Identifier: MIT
#include "conductor.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "sandbox.h"

namespace kestal_schedules {

namespace fs = std::filesystem;
using kestal_e2e::Sandbox;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kStateFile[] = "/tmp/.uci/kestal-supervisor.state";

// How long the supervisor may take to come to rest after an ending: the
// longest wait a schedule allows is a 660 s back-off at 100 times (6.6 s).
constexpr std::chrono::seconds kRestTimeout{20};
// How long a program that was let go may take to end (a hang: its
// watchdog, then 10 s to SIGKILL, on the sped-up clock).
constexpr std::chrono::seconds kEndTimeout{10};
// Releases stop being made after this long: a schedule that gets there on
// a slow machine is not judged, since with independent restarts a program
// that ran 3600 s of the supervisor's clock (36 s) starts its SIGSEGV count
// again.
constexpr double kReleaseCapSeconds = 25;
// The real seconds that SIGSEGV back-offs may cost a schedule: with
// independent restarts (and in the serial policy with a watchdog) they are
// waited for on the sped-up clock.
constexpr double kSegvBudgetSeconds = 8;
// Two restarts armed by endings let go together must be this far apart (in
// the supervisor's seconds) to come in a fixed order.
constexpr int kApartSeconds = 50;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- What the conductor sees of the supervisor ------------------------------

struct RowView {
    int pid = 0;          // in the sandbox
    std::size_t starts = 0;  // the program's starts so far: this one is the last
    int next_segv = 0;    // the back-off a SIGSEGV would cost it now (independent restarts)
};

struct View {
    bool ended = false;
    int held_unpack = 0;  // the unpack command (from 1) that waits to be let go, 0: none
    std::vector<RowView> rows;
    bool watchdog_on = false;
    int next_segv = 0;    // the serial policy's next back-off
    bool plugin_mode = false;
    int failed_runs = 0;  // of the plugin fallback
    std::size_t run_file_bytes = 0;

    std::string key() const {
        std::string k = std::to_string(run_file_bytes);
        for (const auto& r : rows) k += " " + std::to_string(r.pid) + "/" + std::to_string(r.starts);
        return k;
    }
};

// A process of this machine: its state letter and its pid in the sandbox.
struct HostProcess {
    char state = '?';
    int sandbox_pid = -1;
};

std::optional<HostProcess> host_process(pid_t pid) {
    const std::string text = kestal_e2e::slurp("/proc/" + std::to_string(pid) + "/status");
    if (text.empty()) return std::nullopt;
    HostProcess p;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("State:", 0) == 0) {
            const std::size_t at = line.find_first_not_of(" \t", 6);
            if (at != std::string::npos) p.state = line[at];
        } else if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream ids(line.substr(6));
            for (int id; ids >> id;) p.sandbox_pid = id;
        }
    }
    return p;
}

std::vector<pid_t> children_of(pid_t pid) {
    const std::string p = std::to_string(pid);
    std::istringstream in(kestal_e2e::slurp("/proc/" + p + "/task/" + p + "/children"));
    std::vector<pid_t> children;
    for (pid_t c; in >> c;) children.push_back(c);
    return children;
}

const cJSON* item(const cJSON* node, const char* name) { return cJSON_GetObjectItemCaseSensitive(node, name); }
int int_of(const cJSON* node, const char* name, int fallback = 0) {
    const cJSON* n = item(node, name);
    return cJSON_IsNumber(n) ? n->valueint : fallback;
}

class Conductor {
public:
    Conductor(const Schedule& schedule, Sandbox& sandbox) : s_(schedule), sandbox_(sandbox) {}

    // Finds the supervisor's pid on this machine, once it runs (stays -1 if it ended first).
    void find_supervisor() {
        kestal_e2e::wait_until(
            [&] {
                if (!sandbox_.running()) return true;
                const int inside = sandbox_.main_pid();
                if (inside > 0) host_ = sandbox_.host_pid(inside);
                return host_ > 0;
            },
            std::chrono::seconds(10));
    }

    // The supervisor at rest, or ended; nullopt when neither within the timeout.
    std::optional<View> wait_rest() {
        const auto deadline = Clock::now() + kRestTimeout;
        std::string last_key;
        while (Clock::now() < deadline) {
            if (!sandbox_.running()) {
                View v;
                v.ended = true;
                return v;
            }
            if (const int n = held_unpack()) {
                View v;
                v.held_unpack = n;
                return v;
            }
            std::optional<View> v = observe();
            if (v) {
                // Twice alike, a moment apart: a state file written between
                // a reap and the restart it leads to is not rest.
                if (v->key() == last_key) return v;
                last_key = v->key();
                pause_ms(15);
                continue;
            }
            last_key.clear();
            pause_ms(5);
        }
        return std::nullopt;
    }

    // The unpack command held before its tool runs (see install_held_unpack_tool), 0: none.
    int held_unpack() const {
        for (int n = unpacks_released_ + 1;; ++n) {
            if (!sandbox_.exists(std::string(kestal_e2e::kFakeDir) + "/unpack." + std::to_string(n))) return 0;
            if (!sandbox_.exists(std::string(kGoDir) + "/unpack." + std::to_string(n))) return n;
        }
    }

    void release_unpack(int n) {
        sandbox_.write_file(std::string(kGoDir) + "/unpack." + std::to_string(n), "");
        unpacks_released_ = n;
    }

    // While an unpack is held: the rows whose program runs, has logged its
    // start and has not ended, with that start's number (0 for the others).
    View running_view() {
        View v;
        v.rows.resize(s_.rows.size());
        std::vector<RowView>& rows = v.rows;
        const auto text = sandbox_.read_file(kStateFile);
        const kestal_e2e::Json state(cJSON_Parse(text.value_or("").c_str()));
        const cJSON* programs = state ? item(state.get(), "programs") : nullptr;
        if (state) {
            v.watchdog_on = item(state.get(), "watchdog_socket") != nullptr;
            v.next_segv = int_of(state.get(), "next_segv_backoff");
            const char* mode = cJSON_GetStringValue(item(state.get(), "mode"));
            v.plugin_mode = mode && std::string(mode) == "plugin";
            v.failed_runs = int_of(item(state.get(), "plugin_fallback"), "failed_runs");
        }
        std::map<int, pid_t> live;
        for (pid_t child : children_of(host_)) {
            const auto p = host_process(child);
            if (p && p->state != 'Z' && p->state != 'X') live[p->sandbox_pid] = child;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const int pid = int_of(cJSON_GetArrayItem(programs, static_cast<int>(i)), "pid");
            const auto starts = sandbox_.starts(s_.rows[i].name);
            if (pid <= 0 || !live.count(pid) || starts.empty() || starts.back().pid != pid) continue;
            rows[i].pid = pid;
            rows[i].starts = starts.size();
            rows[i].next_segv = int_of(cJSON_GetArrayItem(programs, static_cast<int>(i)), "next_segv_backoff");
            host_of_[pid] = live[pid];
        }
        return v;
    }

    // With independent restarts, once a row let go during an unpack has been
    // handled: no restart pending, each row's program either reaped (its
    // request kept) or running with its start logged, and no other child
    // than those and the unpack's runner; twice alike, a moment apart.
    bool wait_settled_during_unpack() {
        std::string last;
        return kestal_e2e::wait_until(
            [&] {
                const std::string key = settled_key();
                const bool same = !key.empty() && key == last;
                last = key;
                if (!same) pause_ms(10);
                return same;
            },
            kRestTimeout);
    }

    // Lets the current start of `row` go, and waits until its process has ended.
    bool release(std::size_t row, const View& v) {
        const Row& r = s_.rows[row];
        const std::string go = std::string(kGoDir) + "/" + r.name + "." + std::to_string(v.rows[row].starts);
        sandbox_.write_file(go, "");
        const pid_t host = host_of_.count(v.rows[row].pid) ? host_of_[v.rows[row].pid] : -1;
        if (host <= 0) return false;
        return kestal_e2e::wait_until(
            [&] {
                const auto p = host_process(host);
                return !p || p->state == 'Z' || p->state == 'X' || p->sandbox_pid != v.rows[row].pid;
            },
            kEndTimeout);
    }

    pid_t supervisor_host() const { return host_; }

private:
    std::string settled_key() {
        const auto text = sandbox_.read_file(kStateFile);
        const kestal_e2e::Json state(cJSON_Parse(text.value_or("").c_str()));
        if (!state || !item(state.get(), "unpack")) return "";
        std::set<int> expected = {int_of(item(state.get(), "unpack"), "pid")};
        std::string key;
        const cJSON* programs = item(state.get(), "programs");
        for (std::size_t i = 0; i < s_.rows.size(); ++i) {
            const cJSON* p = cJSON_GetArrayItem(programs, static_cast<int>(i));
            const int pid = int_of(p, "pid");
            if (item(p, "restart_due")) return "";
            const auto starts = sandbox_.starts(s_.rows[i].name);
            if (pid > 0 && (starts.empty() || starts.back().pid != pid)) return "";
            if (pid > 0) expected.insert(pid);
            key += " " + std::to_string(pid) + "/" + std::to_string(starts.size());
        }
        std::set<int> seen;
        for (pid_t child : children_of(host_)) {
            const auto p = host_process(child);
            if (!p) continue;
            if (p->state == 'Z' || p->state == 'X') return "";
            seen.insert(p->sandbox_pid);
        }
        if (seen != expected) return "";
        return key + " " + std::to_string(sandbox_.read_file(kestal_e2e::kRunFile).value_or("").size());
    }

    std::optional<View> observe() {
        if (host_ <= 0) return std::nullopt;
        const auto text = sandbox_.read_file(kStateFile);
        if (!text) return std::nullopt;
        const kestal_e2e::Json state(cJSON_Parse(text->c_str()));
        if (!state || item(state.get(), "unpack") || item(state.get(), "sleeping_for")) return std::nullopt;
        const cJSON* programs = item(state.get(), "programs");
        if (cJSON_GetArraySize(programs) != static_cast<int>(s_.rows.size())) return std::nullopt;
        View v;
        v.watchdog_on = item(state.get(), "watchdog_socket") != nullptr;
        v.next_segv = int_of(state.get(), "next_segv_backoff");
        const char* mode = cJSON_GetStringValue(item(state.get(), "mode"));
        v.plugin_mode = mode && std::string(mode) == "plugin";
        v.failed_runs = int_of(item(state.get(), "plugin_fallback"), "failed_runs");
        std::set<int> row_pids;
        for (std::size_t i = 0; i < s_.rows.size(); ++i) {
            const cJSON* p = cJSON_GetArrayItem(programs, static_cast<int>(i));
            RowView r;
            r.pid = int_of(p, "pid");
            r.next_segv = int_of(p, "next_segv_backoff");
            if (r.pid <= 0 || item(p, "restart_due")) return std::nullopt;
            // A ping is published at most once a second: the state file is
            // at rest once it shows this start's first ping.
            if (v.watchdog_on && s_.rows[i].watchdog > 0 && !item(item(p, "watchdog"), "last_ping")) return std::nullopt;
            const auto starts = sandbox_.starts(s_.rows[i].name);
            if (starts.empty() || starts.back().pid != r.pid) return std::nullopt;
            r.starts = starts.size();
            row_pids.insert(r.pid);
            v.rows.push_back(r);
        }
        // Its children are the rows' programs and nothing else, none ended.
        std::set<int> seen;
        for (pid_t child : children_of(host_)) {
            const auto p = host_process(child);
            if (!p) continue;
            if (p->state == 'Z' || p->state == 'X') return std::nullopt;
            seen.insert(p->sandbox_pid);
            host_of_[p->sandbox_pid] = child;
        }
        if (seen != row_pids) return std::nullopt;
        v.run_file_bytes = sandbox_.read_file(kestal_e2e::kRunFile).value_or("").size();
        return v;
    }

    const Schedule& s_;
    Sandbox& sandbox_;
    pid_t host_ = -1;
    int unpacks_released_ = 0;
    std::map<int, pid_t> host_of_;
};

// ---- Choosing what to let go ---------------------------------------------------

bool plain_restart(const Action& a) { return !a.is_request() && !a.is_hang(); }

const Action& next_action(const Schedule& s, const View& v, std::size_t row) {
    const Row& r = s.rows[row];
    const std::size_t k = std::min(v.rows[row].starts, r.actions.size());
    return r.actions[k - 1];
}

// (A row whose program is not running has no start to let go: starts 0.)
bool has_action(const Schedule& s, const View& v, std::size_t row) {
    return v.rows[row].starts >= 1 && v.rows[row].starts <= s.rows[row].actions.size();
}

// The real seconds that letting `row` go costs in waiting for its back-off.
double segv_cost(const Schedule& s, const View& v, std::size_t row) {
    if (!next_action(s, v, row).is_segv()) return 0;
    if (s.independent) return static_cast<double>(v.rows[row].next_segv) / s.speed;
    return v.watchdog_on ? static_cast<double>(v.next_segv) / s.speed : 0;
}

// Whether `extra` more failed runs would bring the plugin fallback.
bool fallback_due(const Schedule& s, const View& v, int extra) {
    return s.fallback_failures > 0 && s.fallback_healthy_after > 0 && v.plugin_mode &&
           v.failed_runs + extra >= s.fallback_failures;
}

// The supervisor's delay before the restart that `row`'s action leads to.
int restart_delay(const Schedule& s, const View& v, std::size_t row) {
    if (!next_action(s, v, row).is_segv()) return 10;
    return s.independent ? v.rows[row].next_segv : v.next_segv;
}

// A second start to let go right behind `first`, or -1. Both must be plain
// restarts that bring no fallback; the first must be the older process, so
// that the kernel hands over its ending first however the two meet; with
// independent restarts their restarts must come far apart.
int partner_for(const Schedule& s, const View& v, std::size_t first, double budget_left, Rng& rng) {
    if (!plain_restart(next_action(s, v, first)) || fallback_due(s, v, 2)) return -1;
    std::vector<std::size_t> partners;
    for (std::size_t row = 0; row < s.rows.size(); ++row) {
        if (row == first || !has_action(s, v, row) || !plain_restart(next_action(s, v, row))) continue;
        if (v.rows[row].pid < v.rows[first].pid) continue;
        if (segv_cost(s, v, first) + segv_cost(s, v, row) > budget_left) continue;
        if (s.independent && std::abs(restart_delay(s, v, first) - restart_delay(s, v, row)) < kApartSeconds) continue;
        partners.push_back(row);
    }
    if (partners.empty()) return -1;
    return static_cast<int>(partners[rng.below(partners.size())]);
}

// ---- What a run left ----------------------------------------------------------------

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

const std::regex& stamp() {
    static const std::regex r(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return r;
}
std::string without_stamps(const std::string& text) { return std::regex_replace(text, stamp(), "<time>"); }

// A file's bytes as a line: short text as it is, anything else by size and hash.
std::string summary(const std::string& bytes) {
    bool text = bytes.size() <= 300;
    for (unsigned char c : bytes) text = text && ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t');
    if (text) {
        std::string shown;
        for (char c : bytes) shown += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
        return "'" + shown + "'";
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu bytes, fnv1a %016llx", bytes.size(), static_cast<unsigned long long>(hash));
    return buf;
}

// The state file as one line per member, with moments and pids taken out.
void flatten(const cJSON* node, const std::string& path, std::vector<std::string>* lines) {
    static const std::set<std::string> moments = {"pid", "started", "written", "ended", "restart_due", "last_ping", "deadline"};
    if (cJSON_IsObject(node) || cJSON_IsArray(node)) {
        int index = 0;
        for (const cJSON* child = node->child; child; child = child->next, ++index) {
            const std::string name = cJSON_IsArray(node) ? "[" + std::to_string(index) + "]" : child->string;
            flatten(child, path.empty() ? name : path + (cJSON_IsArray(node) ? "" : ".") + name, lines);
        }
        return;
    }
    const std::string key = path.substr(path.find_last_of('.') + 1);
    const bool moment = moments.count(key) || (key.size() > 5 && key.compare(key.size() - 5, 5, "_mono") == 0);
    if (moment) {
        lines->push_back(path + " = <" + key + ">");
        return;
    }
    char* printed = cJSON_PrintUnformatted(node);
    lines->push_back(path + " = " + without_stamps(printed ? printed : "?"));
    std::free(printed);
}

std::vector<std::string> snapshot_lines(const std::string& host_dir, const std::set<std::string>& skip) {
    std::vector<std::string> lines;
    for (const auto& [path, bytes] : kestal_e2e::snapshot(host_dir)) {
        if (!skip.count(path)) lines.push_back(path + ": " + summary(bytes));
    }
    return lines;
}

// With independent restarts a new pass kills the programs still running
// and logs each one's ending as it is reaped: in the order the kernel
// reports them, which for processes killed together depends on which died
// first when the first reap came. Each run of such lines is put in one
// order (two SIGKILL endings let go together lose their order with it).
void sort_pass_kills(std::vector<std::string>* lines) {
    const std::string kill_line = " killed by signal(9)";
    const auto is_kill = [&](const std::string& line) {
        return line.size() > kill_line.size() && line.compare(line.size() - kill_line.size(), kill_line.size(), kill_line) == 0;
    };
    for (auto it = lines->begin(); it != lines->end();) {
        auto end = it;
        while (end != lines->end() && is_kill(*end)) ++end;
        std::sort(it, end);
        it = end == it ? end + 1 : end;
    }
}

Outcome gather(const Schedule& s, Sandbox& sandbox, std::vector<std::string> releases, int exit_status) {
    Outcome out;
    out.sections.push_back({"releases", std::move(releases)});

    // Every start in the order the supervisor made them (pids only grow in
    // the sandbox's namespace), as NAME#N and its argument vector.
    std::map<int, std::string> instance;
    std::map<int, std::string> starts;
    std::vector<std::string> terms;
    std::set<std::string> names;
    for (const auto& row : s.rows) names.insert(row.name);
    for (const auto& name : names) {
        const auto list = sandbox.starts(name);
        for (std::size_t k = 0; k < list.size(); ++k) {
            instance[list[k].pid] = name + "#" + std::to_string(k + 1);
            starts[list[k].pid] = instance[list[k].pid] + ": " + join(list[k].argv);
        }
    }
    std::vector<std::string> start_lines;
    for (const auto& [pid, line] : starts) start_lines.push_back(line);
    std::set<int> termed;
    for (const auto& name : names) {
        for (int pid : sandbox.terms(name)) termed.insert(pid);
    }
    for (int pid : termed) start_lines.push_back("SIGTERM to " + (instance.count(pid) ? instance[pid] : "pid ?"));
    out.sections.push_back({"starts", start_lines});

    const auto run_file = sandbox.read_file(kestal_e2e::kRunFile);
    std::vector<std::string> run_lines;
    if (!run_file) run_lines.push_back("(no run file)");
    for (const auto& line : kestal_e2e::lines_of(run_file.value_or(""))) run_lines.push_back(without_stamps(line));
    if (s.independent) sort_pass_kills(&run_lines);
    out.sections.push_back({"run file", run_lines});

    // The supervisor's output, a pid in it named by the start that had it.
    static const std::regex pid_ref("pid\\(([0-9]+)\\)");
    std::vector<std::string> output;
    for (const auto& line : kestal_e2e::lines_of(sandbox.output())) {
        std::string named;
        auto begin = std::sregex_iterator(line.begin(), line.end(), pid_ref);
        std::size_t at = 0;
        for (auto m = begin; m != std::sregex_iterator(); ++m) {
            const int pid = std::atoi((*m)[1].str().c_str());
            named += line.substr(at, static_cast<std::size_t>(m->position()) - at) + "pid(" +
                     (instance.count(pid) ? instance[pid] : std::string("?")) + ")";
            at = static_cast<std::size_t>(m->position() + m->length());
        }
        output.push_back(without_stamps(named + line.substr(at)));
    }
    out.sections.push_back({"output", output});

    std::vector<std::string> sleeps;
    for (unsigned delay : sandbox.sleeps()) sleeps.push_back(std::to_string(delay));
    out.sections.push_back({"sleeps", sleeps});

    out.sections.push_back({"/data", snapshot_lines(sandbox.host("/data"), {})});
    // The run file and the state file have sections of their own; the state
    // file's temporary file is there when the stop came during a write (a
    // ping's, which the loop publishes whenever one is due).
    out.sections.push_back({"/tmp/.uci", snapshot_lines(sandbox.host(kestal_e2e::kRunDir),
                                                     {"kestal-supervisor.run", "kestal-supervisor.state",
                                                      "kestal-supervisor.state.new"})});

    std::vector<std::string> state_lines;
    const auto state_text = sandbox.read_file(kStateFile);
    const kestal_e2e::Json state(cJSON_Parse(state_text.value_or("").c_str()));
    if (state) {
        flatten(state.get(), "", &state_lines);
    } else {
        state_lines.push_back(state_text ? "(not JSON) " + summary(*state_text) : "(no state file)");
    }
    out.sections.push_back({"state file", state_lines});
    out.sections.push_back({"exit status", {std::to_string(exit_status)}});
    return out;
}

void install_held_unpack_tool(const Sandbox& sandbox);

void install(const Schedule& s, const Sandbox& sandbox, const std::string& binary, const std::string& package) {
    sandbox.write_file(kestal_e2e::kSupervisorPath, kestal_e2e::slurp(binary), 0755);
    sandbox.write_file(std::string(kestal_e2e::kProgDir) + "/config", s.config());
    install_held_unpack_tool(sandbox);
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        sandbox.install_fake(std::string(kestal_e2e::kProgDir) + "/" + s.rows[i].name);
        if (s.data_programs) sandbox.install_fake("/data/" + s.rows[i].name);
        std::vector<std::string> plan;
        for (std::size_t k = 1; k <= s.rows[i].actions.size(); ++k) plan.push_back(s.plan_line(i, k));
        sandbox.set_plan(s.rows[i].name, plan);
    }
    fs::create_directories(sandbox.host(kGoDir));
    if (s.package != Package::kNone) {
        const std::string bytes =
            s.package == Package::kValid ? package : kestal_e2e::random_bytes(2000, static_cast<unsigned>(s.number));
        sandbox.write_file(kPackageSource, bytes);
        if (s.package_at_start) sandbox.write_file(kPackage, bytes);
    }
    if (s.record) sandbox.write_file(kRecord, *s.record);
}

// An unpack command is held before its tool runs: now and then one to three
// other programs end meanwhile (the serial policy leaves their endings
// unreaped until the next pass; with independent restarts each is handled,
// a request kept and ranked, before the next is let go), then the tool
// runs. False when a program let go did not end, or the supervisor did not
// settle.
bool unpack_step(const Schedule& s, Conductor& conductor, int unpack, int event, Rng& rng, double* budget,
                 std::vector<std::string>* releases) {
    std::string line = std::to_string(event) + ": unpack " + std::to_string(unpack) + " held";
    bool ok = true;
    for (int extra = 0; ok && extra < 3 && rng.chance(60); ++extra) {
        const View v = conductor.running_view();
        std::vector<std::size_t> candidates;
        for (std::size_t row = 0; row < s.rows.size(); ++row) {
            if (has_action(s, v, row) && !next_action(s, v, row).is_hang() && segv_cost(s, v, row) <= *budget) {
                candidates.push_back(row);
            }
        }
        if (candidates.empty()) break;
        // Requests first, more often than not: those that come together
        // during an unpack are ranked.
        std::vector<std::size_t> requests;
        for (std::size_t row : candidates) {
            if (next_action(s, v, row).is_request()) requests.push_back(row);
        }
        const auto& pool = !requests.empty() && rng.chance(60) ? requests : candidates;
        const std::size_t row = pool[rng.below(pool.size())];
        line += ", " + s.rows[row].name + "#" + std::to_string(v.rows[row].starts) + " " + next_action(s, v, row).describe();
        *budget -= segv_cost(s, v, row);
        ok = conductor.release(row, v) && (!s.independent || conductor.wait_settled_during_unpack());
    }
    conductor.release_unpack(unpack);
    releases->push_back(line + ", then the unpack");
    if (!ok) releases->push_back("no rest during the unpack");
    return ok;
}

void install_held_unpack_tool(const Sandbox& sandbox) {
    // The unpack tool marks its start and waits to be let go before it runs
    // the stand-in (tests/harness/unpack_tool.c), so that the conductor
    // knows when an unpack is under way, and for how long.
    const std::string prog = kestal_e2e::kProgDir;
    sandbox.install_unpack_tool(prog + "/m01_load.real");
    sandbox.write_file(prog + "/m01_load",
                       std::string("#!/bin/sh\n"
                                   "n=1\n"
                                   "while [ -e /tmp/fake/unpack.$n ]; do n=$((n + 1)); done\n"
                                   ": >/tmp/fake/unpack.$n\n"
                                   "while [ ! -e ") + kGoDir + "/unpack.$n ]; do sleep 0.01; done\n"
                                   "exec " + prog + "/m01_load.real \"$@\"\n",
                       0755);
}

}  // namespace

Outcome play(const Schedule& s, const std::string& binary, const std::string& package) {
    const auto began = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
    std::optional<Sandbox> sandbox;
    try {
        sandbox.emplace();
        install(s, *sandbox, binary, package);
    } catch (const std::exception& e) {
        Outcome out;
        out.inconclusive = true;
        out.note = std::string("no sandbox: ") + e.what();
        return out;
    }
    Sandbox::Command command;
    command.args = s.args;
    command.sleep_shim = true;
    command.preload.push_back(KESTAL_E2E_CLOCK_SHIM);
    command.env.push_back("KESTAL_CLOCK_SPEED=" + std::to_string(s.speed));
    sandbox->start(command);

    Conductor conductor(s, *sandbox);
    conductor.find_supervisor();
    Rng rng(s.number ^ 0x6a09e667f3bcc909ULL);
    std::vector<std::string> releases;
    double budget = kSegvBudgetSeconds;
    bool inconclusive = false;
    std::string note;
    bool ended = false;
    for (int event = 1; event <= s.events; ++event) {
        const std::optional<View> v = conductor.wait_rest();
        if (!v) {
            releases.push_back("no rest within " + std::to_string(kRestTimeout.count()) + " s");
            break;
        }
        if (v->ended) {
            ended = true;
            break;
        }
        if (elapsed() > kReleaseCapSeconds) {
            inconclusive = true;
            note = "slower than the schedule allows";
            break;
        }
        if (v->held_unpack > 0) {
            if (!unpack_step(s, conductor, v->held_unpack, event, rng, &budget, &releases)) break;
            continue;
        }
        std::vector<std::size_t> candidates;
        for (std::size_t row = 0; row < s.rows.size(); ++row) {
            if (has_action(s, *v, row) && segv_cost(s, *v, row) <= budget) candidates.push_back(row);
        }
        if (candidates.empty()) {
            releases.push_back("nothing left to let go");
            break;
        }
        const std::size_t first = candidates[rng.below(candidates.size())];
        const int second = rng.chance(30) ? partner_for(s, *v, first, budget, rng) : -1;
        std::string line = std::to_string(event) + ": " + s.rows[first].name + "#" + std::to_string(v->rows[first].starts) +
                           " " + next_action(s, *v, first).describe();
        budget -= segv_cost(s, *v, first);
        bool ok = conductor.release(first, *v);
        if (ok && second >= 0) {
            const auto row = static_cast<std::size_t>(second);
            line += ", then " + s.rows[row].name + "#" + std::to_string(v->rows[row].starts) + " " +
                    next_action(s, *v, row).describe();
            budget -= segv_cost(s, *v, row);
            ok = conductor.release(row, *v);
        }
        releases.push_back(line);
        if (!ok) {
            releases.push_back("a program let go did not end within " + std::to_string(kEndTimeout.count()) + " s");
            break;
        }
    }
    // The last ending may have started an unpack: it is let go and played
    // out too, since a stop while it is held would find the state file
    // before or after the supervisor published the unpack.
    while (!ended) {
        const std::optional<View> v = conductor.wait_rest();
        if (v && v->held_unpack > 0) {
            conductor.release_unpack(v->held_unpack);
            releases.push_back("unpack " + std::to_string(v->held_unpack) + " let go at the end");
            continue;
        }
        if (!v) releases.push_back("no rest at the end");
        ended = v && v->ended;
        break;
    }
    releases.push_back(ended ? "the supervisor ended by itself" : "SIGTERM");
    if (!ended && conductor.supervisor_host() > 0) ::kill(conductor.supervisor_host(), SIGTERM);
    const std::optional<int> status = sandbox->wait_exit(std::chrono::seconds(20));
    Outcome out = gather(s, *sandbox, releases, status.value_or(-1));
    out.inconclusive = inconclusive;
    out.note = note;
    out.seconds = elapsed();
    return out;
}

std::string first_difference(const Outcome& a, const Outcome& b) {
    std::ostringstream out;
    std::vector<std::string> others;
    bool shown = false;
    const std::size_t count = std::max(a.sections.size(), b.sections.size());
    for (std::size_t p = 0; p < count; ++p) {
        static const Outcome::Section none{"(none)", {}};
        const Outcome::Section& pa = p < a.sections.size() ? a.sections[p] : none;
        const Outcome::Section& pb = p < b.sections.size() ? b.sections[p] : none;
        if (pa.name == pb.name && pa.lines == pb.lines) continue;
        if (shown) {
            others.push_back(pa.name);
            continue;
        }
        shown = true;
        std::size_t i = 0;
        while (i < pa.lines.size() && i < pb.lines.size() && pa.lines[i] == pb.lines[i]) ++i;
        out << "first difference: " << pa.name << ", line " << i + 1 << "\n";
        for (std::size_t c = i >= 3 ? i - 3 : 0; c < i; ++c) out << "      " << pa.lines[c] << "\n";
        out << "  old " << (i < pa.lines.size() ? pa.lines[i] : "(no more lines)") << "\n";
        out << "  new " << (i < pb.lines.size() ? pb.lines[i] : "(no more lines)") << "\n";
    }
    if (!shown) return "";
    if (!others.empty()) {
        out << "also different:";
        for (const auto& name : others) out << " " << name << ";";
        out << "\n";
    }
    return out.str();
}

}  // namespace kestal_schedules
