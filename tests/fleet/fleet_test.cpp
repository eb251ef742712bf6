// SPDX-License-Identifier: MIT
// The fleet's view end to end, on real parts. Debian's Prometheus server runs
// on 127.0.0.1 with the shipped alert rules loaded and scrapes three boards.
// Each board is a sandboxed supervisor (tests/harness) and Debian's
// prometheus-node-exporter serving the textfile that `kestal-status -p -o`
// writes there every second:
//   board-healthy    both programs up;
//   board-crashloop  its engine exits with code 1 at every start, so the
//                    supervisor restarts it every 10 s;
//   board-stopped    its supervisor was started, then stopped (SIGTERM): the
//                    run file stays, no process holds its lock.
// Through Prometheus's HTTP API, within a minute, exactly the expected
// alerts fire, for the expected boards and programs, and the healthy board
// never has one, not even pending.
//
// The rules are a test copy in which every `for:` is a twelfth as long
// (1m -> 5s, 2m -> 10s, 5m -> 25s); every other line, every expression
// among them, is the shipped file's. Not exercised here, and why (the
// promtool unit tests, tests/packaging/kestal-alerts.test.yml, cover them):
//   KestalPluginFallback, KestalPluginTrialFailing  no board runs a plugin pass;
//   KestalWatchdogMiss   no board's program is watched;
//   KestalSupervisorMissing  every board's textfile keeps its samples;
//   KestalStateUnknown   every running board's state is known;
//   KestalTextfileStale  needs a report clock unchanged for 10 minutes,
//                        longer than the run.
// They are checked not to fire, pending or firing.
//
// Ports are picked free at run time on 127.0.0.1. Every process started here
// is stopped when its owner goes out of scope (whatever way the test ends),
// dies with the test process (PR_SET_PDEATHSIG), and the sandboxes end after
// their lifetime at the latest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";
constexpr char kTextfileDir[] = "/tmp/textfile";
constexpr char kTextfile[] = "/tmp/textfile/kestal-supervisor.prom";

// A process of this machine, started by the test: stopped (SIGTERM, then
// SIGKILL after 5 s) and reaped when this goes out of scope. It gets SIGKILL
// should the test process die first.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) _exit(125);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) _exit(125);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
                for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            }
            ::execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    std::string log() const { return slurp(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// A directory of this test's own (TMPDIR or /tmp), removed with it.
class TempDir {
public:
    TempDir() {
        std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kestal-fleet-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        if (std::getenv("KESTAL_E2E_KEEP")) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A port of 127.0.0.1 that is free now (the kernel's pick for port 0), other
// than those in `taken`.
int free_port(std::set<int>* taken) {
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind a port of 127.0.0.1");
        }
        ::close(fd);
        const int port = ntohs(addr.sin_port);
        if (taken->insert(port).second) return port;
    }
}

struct Answer {
    int code = 0;  // 0: no answer
    std::string body;
};

// GET http://127.0.0.1:PORT/TARGET, HTTP/1.0 (the answer ends with the
// connection; no chunks), 5 s at most for each step.
Answer http_get(int port, const std::string& target) {
    Answer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answer;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[16384];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return answer;
    answer.code = std::atoi(raw.c_str() + raw.find(' ') + 1);
    answer.body = raw.substr(head_end + 4);
    return answer;
}

std::string url_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A server started on a free port: tried again on another one when it ends
// before it answers (someone took the port meanwhile). `argv_for` gives the
// command for a port; `ready` is the path that answers 200 once it serves.
std::unique_ptr<Process> start_server(const std::function<std::vector<std::string>(int)>& argv_for,
                                      const std::string& ready, const std::string& log, std::set<int>* taken,
                                      int* port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = free_port(taken);
        auto process = std::make_unique<Process>(argv_for(*port), log);
        if (wait_until([&] { return !process->running() || http_get(*port, ready).code == 200; },
                       std::chrono::seconds(30)) &&
            process->running()) {
            return process;
        }
        ADD_FAILURE() << argv_for(*port)[0] << " did not serve on 127.0.0.1:" << *port << ":\n" << process->log();
    }
    return nullptr;
}

// The shipped rules with every `for:` a twelfth as long; every other line as
// it is. A `for:` in another form than whole minutes fails the test.
std::string shortened_rules(const std::string& text, int* shortened) {
    static const std::regex minutes(R"((\s*for: )([0-9]+)m)");
    static const std::regex any_for(R"(\s*for:.*)");
    std::string out;
    *shortened = 0;
    for (const std::string& line : lines_of(text)) {
        std::smatch match;
        if (std::regex_match(line, match, minutes)) {
            out += match[1].str() + std::to_string(std::stoi(match[2].str()) * 5) + "s\n";
            ++*shortened;
        } else {
            EXPECT_FALSE(std::regex_match(line, any_for)) << "a for: not in minutes: " << line;
            out += line + "\n";
        }
    }
    return out;
}

struct Board {
    std::string instance;
    // kestal-status runs in the initial pid namespace rather than the
    // supervisor's: where no supervisor runs, only there does a lock without
    // a holder prove it (from a namespace below, a holder may be hidden).
    bool status_from_outside = false;
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<Process> exporter;
    int port = 0;
};

// An alert as the test tells them apart: name, board, program ("" for none).
using AlertKey = std::tuple<std::string, std::string, std::string>;

std::string label(const cJSON* labels, const char* name) {
    const char* value = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(labels, name));
    return value ? value : "";
}

std::string key_text(const AlertKey& key) {
    return std::get<0>(key) + "{instance=" + std::get<1>(key) +
           (std::get<2>(key).empty() ? "" : ",program=" + std::get<2>(key)) + "}";
}

// The alerts of /api/v1/alerts, by key: their state and their whole labels.
struct SeenAlert {
    std::string state;
    std::map<std::string, std::string> labels;
};

std::map<AlertKey, SeenAlert> alerts_of(int prometheus_port) {
    std::map<AlertKey, SeenAlert> alerts;
    const Answer answer = http_get(prometheus_port, "/api/v1/alerts");
    EXPECT_EQ(answer.code, 200) << answer.body;
    Json json(cJSON_Parse(answer.body.c_str()));
    EXPECT_TRUE(json && text(json.get(), "status") == "success") << answer.body;
    if (!json) return alerts;
    const cJSON* list = member(member(json.get(), "data"), "alerts");
    const cJSON* alert = nullptr;
    cJSON_ArrayForEach(alert, list) {
        const cJSON* labels = member(alert, "labels");
        SeenAlert seen;
        seen.state = text(alert, "state");
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, labels) seen.labels[item->string] = cJSON_GetStringValue(item) ? item->valuestring : "";
        alerts[{label(labels, "alertname"), label(labels, "instance"), label(labels, "program")}] = seen;
    }
    return alerts;
}

// The samples of an instant query, by instance.
std::map<std::string, double> query(int prometheus_port, const std::string& promql) {
    std::map<std::string, double> values;
    const Answer answer = http_get(prometheus_port, "/api/v1/query?query=" + url_encoded(promql));
    Json json(cJSON_Parse(answer.body.c_str()));
    EXPECT_TRUE(answer.code == 200 && json) << promql << ": " << answer.body;
    if (!json) return values;
    const cJSON* sample = nullptr;
    cJSON_ArrayForEach(sample, member(member(json.get(), "data"), "result")) {
        const char* value = cJSON_GetStringValue(cJSON_GetArrayItem(member(sample, "value"), 1));
        values[label(member(sample, "metric"), "instance")] = value ? std::atof(value) : -1;
    }
    return values;
}

void start_board(Board& board, const std::vector<std::string>& engine_plan, bool then_stop) {
    board.sandbox = std::make_unique<Sandbox>();
    Sandbox& sandbox = *board.sandbox;
    install_programs(sandbox, {"engine", "uplink"});
    sandbox.install_status();
    sandbox.set_plan("engine", engine_plan);
    sandbox.set_plan("uplink", {"block"});
    fs::create_directories(sandbox.host(kTextfileDir));
    if (!then_stop) {
        sandbox.start({});
        ASSERT_TRUE(sandbox.wait_starts("engine", 1) && sandbox.wait_starts("uplink", 1)) << sandbox.output();
        return;
    }
    // The supervisor runs beside the sandbox's main program, which outlives
    // it; then it is stopped as an init system stops it.
    Sandbox::Command beside;
    beside.file = "/bin/sh";
    beside.argv0 = "sh";
    beside.args = {"-c", std::string(kSupervisorPath) + " >/dev/null 2>&1 & echo $! >/tmp/supervisor.pid; exec sleep " +
                             std::to_string(kSandboxLifetimeSeconds)};
    beside.under_launcher = false;
    sandbox.start(beside);
    ASSERT_TRUE(sandbox.wait_starts("engine", 1) && sandbox.wait_starts("uplink", 1)) << sandbox.output();
    ASSERT_TRUE(wait_until([&] { return sandbox.exists("/tmp/.uci/kestal-supervisor.state"); }));
    const int pid = std::atoi(sandbox.read_file("/tmp/supervisor.pid").value_or("-1").c_str());
    const pid_t host_pid = sandbox.host_pid(pid);
    ASSERT_GT(host_pid, 0);
    ASSERT_EQ(::kill(host_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !sandbox.alive(pid); }));
    // Its programs end with it (their parent-death signal).
    ASSERT_TRUE(wait_until([&] { return sandbox.terms("engine").size() == 1 && sandbox.terms("uplink").size() == 1; }));
    ASSERT_TRUE(sandbox.exists(kRunFile));
}

// Each board's textfile written anew by kestal-status -p -o.
void write_textfiles(std::vector<Board>& boards) {
    for (Board& board : boards) {
        Sandbox::Command status;
        status.file = kStatusPath;
        status.argv0 = kStatusPath;
        status.args = {"-p", "-o", kTextfile};
        status.outside_pid_namespace = board.status_from_outside;
        const ExecResult result = board.sandbox->exec(status);
        EXPECT_EQ(result.output, "") << board.instance;
    }
}

TEST(Fleet, PrometheusFiresExactlyTheExpectedAlerts) {
    for (const char* binary : {kPrometheus, kNodeExporter}) {
        ASSERT_EQ(::access(binary, X_OK), 0) << binary << ": scripts/setup.sh installs Debian's prometheus and "
                                                          "prometheus-node-exporter";
    }
    TempDir dir;
    std::set<int> taken;

    // The boards: their supervisors, and a node exporter each reading the
    // board's textfile directory with no other collector.
    std::vector<Board> boards(3);
    boards[0].instance = "board-healthy";
    boards[1].instance = "board-crashloop";
    boards[2].instance = "board-stopped";
    boards[2].status_from_outside = true;
    ASSERT_NO_FATAL_FAILURE(start_board(boards[0], {"block"}, false));
    ASSERT_NO_FATAL_FAILURE(start_board(boards[1], std::vector<std::string>(40, "exit 1"), false));
    ASSERT_NO_FATAL_FAILURE(start_board(boards[2], {"block"}, true));
    write_textfiles(boards);
    for (Board& board : boards) {
        const std::string textfiles = board.sandbox->host(kTextfileDir);
        board.exporter = start_server(
            [&](int port) {
                return std::vector<std::string>{kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                                "--collector.disable-defaults", "--collector.textfile",
                                                "--collector.textfile.directory=" + textfiles};
            },
            "/metrics", dir.path() + "/" + board.instance + ".log", &taken, &board.port);
        ASSERT_TRUE(board.exporter);
    }

    // Prometheus: the rules' test copy, every target scraped and every rule
    // evaluated each second, the boards named by their instance label.
    int shortened = 0;
    const std::string rules = shortened_rules(slurp(KESTAL_FLEET_RULES), &shortened);
    ASSERT_EQ(shortened, 4) << "the rules have other for: durations than this test knows";
    {
        std::ofstream out(dir.path() + "/kestal-alerts.yml");
        out << rules;
    }
    std::string config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                         "rule_files:\n  - " + dir.path() + "/kestal-alerts.yml\n"
                         "scrape_configs:\n  - job_name: node\n    static_configs:\n";
    for (const Board& board : boards) {
        config += "      - targets: ['127.0.0.1:" + std::to_string(board.port) + "']\n        labels:\n          instance: " +
                  board.instance + "\n";
    }
    {
        std::ofstream out(dir.path() + "/prometheus.yml");
        out << config;
    }
    int prometheus_port = 0;
    std::unique_ptr<Process> prometheus = start_server(
        [&](int port) {
            return std::vector<std::string>{kPrometheus, "--config.file=" + dir.path() + "/prometheus.yml",
                                            "--storage.tsdb.path=" + dir.path() + "/tsdb",
                                            "--web.listen-address=127.0.0.1:" + std::to_string(port)};
        },
        "/-/ready", dir.path() + "/prometheus.log", &taken, &prometheus_port);
    ASSERT_TRUE(prometheus);

    // Every second: the textfiles written, the alerts read. Done when exactly
    // the expected ones have fired and no other is even pending, three times
    // in a row; a minute at most.
    const std::string supervisor = "kestal-supervisor";
    const std::map<AlertKey, std::string> expected = {
        {{"KestalSupervisorDown", "board-stopped", ""}, "critical"},
        {{"KestalProgramDown", "board-crashloop", "engine"}, "critical"},
        {{"KestalProgramCrashLooping", "board-crashloop", "engine"}, "warning"},
    };
    std::map<AlertKey, double> first_pending, first_firing;  // seconds from the start
    std::map<AlertKey, SeenAlert> alerts;
    const Clock::time_point start = Clock::now();
    const auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    int settled = 0;
    while (settled < 3 && since_start() < 60) {
        const Clock::time_point tick = Clock::now();
        write_textfiles(boards);
        alerts = alerts_of(prometheus_port);
        bool exact = alerts.size() == expected.size();
        for (const auto& [key, seen] : alerts) {
            first_pending.emplace(key, since_start());
            if (seen.state == "firing") first_firing.emplace(key, since_start());
            exact = exact && expected.count(key) && seen.state == "firing";
        }
        settled = exact ? settled + 1 : 0;
        std::this_thread::sleep_until(tick + std::chrono::seconds(1));
    }

    for (const auto& [key, seconds] : first_firing) {
        std::printf("fleet: %-60s firing after %4.1f s (pending after %4.1f s)\n", key_text(key).c_str(), seconds,
                    first_pending[key]);
    }
    EXPECT_EQ(settled, 3) << "not exactly the expected alerts within a minute\n" << prometheus->log();
    for (const auto& [key, severity] : expected) {
        ASSERT_TRUE(alerts.count(key)) << key_text(key) << " is not firing";
        const SeenAlert& seen = alerts[key];
        EXPECT_EQ(seen.state, "firing") << key_text(key);
        EXPECT_EQ(seen.labels.at("severity"), severity) << key_text(key);
        EXPECT_EQ(seen.labels.at("supervisor"), supervisor) << key_text(key);
        EXPECT_EQ(seen.labels.at("job"), "node") << key_text(key);
        EXPECT_LE(first_firing[key], 60) << key_text(key);
    }
    // No other alert was ever seen, pending or firing: nothing for the
    // healthy board, nothing for the crash-looping board's uplink or its
    // supervisor, nothing but the supervisor's for the stopped board.
    for (const auto& [key, seconds] : first_pending) {
        EXPECT_TRUE(expected.count(key)) << key_text(key) << " seen after " << seconds << " s";
    }

    // Each exporter was up and read its textfile without an error, and the
    // file's report clock, which the textfile alert watches, came through.
    for (const auto& [promql, want] : {std::pair<std::string, double>{"up", 1},
                                       {"node_textfile_scrape_error", 0},
                                       {"count by (instance) (changes(kestal_supervisor_report_monotonic_seconds[1m]) > 0)", 1}}) {
        const std::map<std::string, double> values = query(prometheus_port, promql);
        EXPECT_EQ(values.size(), boards.size()) << promql;
        for (const Board& board : boards) {
            EXPECT_TRUE(values.count(board.instance) && values.at(board.instance) == want) << promql << " " << board.instance;
        }
    }
    // What the stopped board sends: the supervisor down, and known to be.
    EXPECT_EQ(query(prometheus_port, "kestal_supervisor_up"),
              (std::map<std::string, double>{{"board-crashloop", 1}, {"board-healthy", 1}, {"board-stopped", 0}}));
    if (::testing::Test::HasFailure()) {
        for (const Board& board : boards) std::fprintf(stderr, "---- %s:\n%s\n", board.instance.c_str(), board.exporter->log().c_str());
    }
}

}  // namespace
}  // namespace kestal_e2e
