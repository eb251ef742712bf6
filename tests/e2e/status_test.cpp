// SPDX-License-Identifier: MIT
// kestal-status against the real supervisor, which publishes its state
// file: a program in its restart delay, one in the SIGSEGV back-off with
// another waiting behind the sleep, a plugin trial and its fallback, a
// configuration changed after start-up, the wall clock set back, a full /tmp
// with links planted, the supervisor killed, the supervisor seen from each pid
// namespace, Prometheus's text format read by its own parser and checked by
// its linter; then run and state files held or planted that are odd, and bad
// input.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

// A sandbox whose main program only sleeps, no supervisor: for readers run
// beside files that the test lays out itself. False when it did not start.
bool start_idle(Sandbox& sandbox) {
    Sandbox::Command idle;
    idle.file = "/bin/sleep";
    idle.argv0 = "sleep";
    idle.args = {"200"};
    idle.under_launcher = false;
    sandbox.start(idle);
    return wait_until([&] { return sandbox.main_pid() > 0; });
}

// Where kestal-status runs: in the sandbox's pid namespace (the
// supervisor's), in the suite's own (the initial one, where the lock table
// hides no holder), or in one below the sandbox's, made by bwrap.
enum class From { kSandbox, kOutside, kBelow };

ExecResult run_status(Sandbox& sandbox, const std::vector<std::string>& args = {}, From from = From::kSandbox) {
    Sandbox::Command command;
    command.file = kStatusPath;
    command.argv0 = kStatusPath;
    command.args = args;
    command.outside_pid_namespace = from == From::kOutside;
    if (from == From::kBelow) command.wrapper = {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc"};
    return sandbox.exec(command);
}

// kestal-status -j, parsed; fails the test when it is no JSON object.
Json status_json(Sandbox& sandbox, int* status, const std::vector<std::string>& args = {}, From from = From::kSandbox) {
    std::vector<std::string> all = {"-j"};
    all.insert(all.end(), args.begin(), args.end());
    const ExecResult result = run_status(sandbox, all, from);
    *status = result.status;
    Json json(cJSON_Parse(result.output.c_str()));
    EXPECT_TRUE(json && cJSON_IsObject(json.get())) << result.output;
    return json;
}

// The run file's exit lines whole, with their time stamps.
std::vector<std::string> stamped_lines(const Sandbox& sandbox) {
    std::vector<std::string> lines = lines_of(sandbox.read_file(kRunFile).value_or(""));
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------
// A supervisor of alpha and beta, kestal-status beside it, once alpha has
// started and the run file holds its first exit line.
void start_until_first_exit_line(Sandbox& sandbox, const char* alpha_plan, const char* beta_plan) {
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.install_status();
    sandbox.set_plan("alpha", {alpha_plan});
    sandbox.set_plan("beta", {beta_plan, "block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1));
    ASSERT_TRUE(wait_until([&] { return stamped_lines(sandbox).size() == 1; })) << sandbox.output();
    // The exit line comes before the state that follows from it: the
    // supervisor publishes once it has decided the restart, then sleeps.
    ASSERT_TRUE(wait_until([&] {
        return contains(sandbox.read_file("/tmp/.uci/kestal-supervisor.state").value_or(""), "\"sleeping_for\":");
    })) << sandbox.output();
}

// ---------------------------------------------------------------------------
// A program in the 10-second delay (a real one: this runs where no preload
// shim can), then up again with "-r".

TEST(StatusOfARunningSupervisor, ProgramInItsRestartDelayThenUpAgain) {
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(start_until_first_exit_line(sandbox, "block", "exit 5"));
    const std::string line = stamped_lines(sandbox)[0];
    ASSERT_TRUE(contains(line, ": beta exited normally with code(5)")) << line;

    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    ASSERT_EQ(sandbox.starts("beta").size(), 1u) << "beta came back before the report";
    EXPECT_EQ(status, 1);
    const cJSON* supervisor = member(json.get(), "supervisor");
    EXPECT_TRUE(flag(supervisor, "running"));
    EXPECT_EQ(number(supervisor, "pid"), sandbox.main_pid());
    EXPECT_EQ(text(supervisor, "mode"), "normal");
    EXPECT_FALSE(flag(supervisor, "debug"));
    EXPECT_EQ(text(supervisor, "directory"), "/opt/kestal");
    EXPECT_EQ(text(supervisor, "sleeping_for"), "beta");
    EXPECT_EQ(text(supervisor, "state_file"), "/tmp/.uci/kestal-supervisor.state");
    EXPECT_EQ(cJSON_GetArraySize(member(json.get(), "programs")), 2);

    const cJSON* alpha = program(json.get(), 0);
    EXPECT_EQ(text(alpha, "name"), "alpha");
    EXPECT_TRUE(flag(alpha, "up"));
    EXPECT_EQ(number(alpha, "pid"), sandbox.starts("alpha")[0].pid);
    EXPECT_EQ(text(alpha, "started_as"), "alpha");
    EXPECT_FALSE(has(alpha, "restart_code"));
    EXPECT_EQ(number(alpha, "endings"), 0);
    EXPECT_GE(number(alpha, "up_seconds"), 0);
    EXPECT_LE(number(alpha, "up_seconds"), 60);

    const cJSON* beta = program(json.get(), 1);
    EXPECT_FALSE(flag(beta, "up"));
    EXPECT_EQ(number(beta, "endings"), 1);
    const cJSON* last = member(beta, "last_ending");
    EXPECT_EQ(text(last, "time"), line.substr(0, 24));
    EXPECT_EQ(number(last, "exit_code"), 5);
    EXPECT_EQ(text(last, "line"), line);
    EXPECT_EQ(text(beta, "down_since"), line.substr(0, 24));
    EXPECT_EQ(number(beta, "restart_delay"), 10);
    EXPECT_LE(number(beta, "restart_due_seconds"), 10);
    EXPECT_GE(number(beta, "restart_due_seconds"), 0);
    EXPECT_FALSE(flag(beta, "restart_estimate"));

    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"kestal-supervisor"}, {kRunFile}}) {
        const ExecResult result = run_status(sandbox, args);
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> out = lines_of(result.output);
        ASSERT_GE(out.size(), 3u) << result.output;
        EXPECT_EQ(out[0].rfind("kestal-supervisor: running, pid " + std::to_string(sandbox.main_pid()) + ", up 0d 00:", 0),
                  0u) << out[0];
        EXPECT_TRUE(contains(out[0], ", directory /opt/kestal, normal mode, pass 1, sleeping before beta's restart, "
                                     "debug off, 1 exit line")) << out[0];
        EXPECT_EQ(out[1].rfind("  alpha: up, pid " + std::to_string(sandbox.starts("alpha")[0].pid) + ", up 0d 00:", 0),
                  0u) << out[1];
        EXPECT_TRUE(contains(out[2], ", 1 ending, last " + line + ", restart due in 0d 00:00:")) << out[2];
        EXPECT_TRUE(contains(out[2], " (10 s delay)")) << out[2];
    }

    // Ten seconds on, beta runs again with "-r" 5: everything is up.
    ASSERT_TRUE(sandbox.wait_starts("beta", 2));
    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 0; }));
    json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    beta = program(json.get(), 1);
    EXPECT_TRUE(flag(beta, "up"));
    EXPECT_EQ(number(beta, "pid"), sandbox.starts("beta")[1].pid);
    EXPECT_EQ(number(beta, "restart_code"), 5);
    EXPECT_EQ(number(beta, "endings"), 1);
    EXPECT_FALSE(has(beta, "restart_delay"));
    EXPECT_FALSE(has(member(json.get(), "supervisor"), "sleeping_for"));
}

// alpha dies of SIGSEGV (60 s back-off, served for real); beta ends during
// that sleep and waits, unreaped, behind it. Both restart times are exact:
// beta's comes 10 s after alpha's.
TEST(StatusOfARunningSupervisor, SegvBackOffWithAnotherProgramWaitingBehindTheSleep) {
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(start_until_first_exit_line(sandbox, "waitfor /tmp/fake/go exit 7", "signal 11"));
    const int alpha_pid = sandbox.starts("alpha")[0].pid;
    sandbox.write_file("/tmp/fake/go", "");
    ASSERT_TRUE(wait_until([&] { return !sandbox.alive(alpha_pid); }));

    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    ASSERT_EQ(stamped_lines(sandbox).size(), 1u) << "the sleep ended before the report";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(number(member(json.get(), "supervisor"), "segv_restarts"), 1);
    const cJSON* alpha = program(json.get(), 0);
    const cJSON* beta = program(json.get(), 1);
    EXPECT_FALSE(flag(alpha, "up"));
    EXPECT_FALSE(flag(alpha, "reaped"));
    EXPECT_EQ(number(alpha, "pid"), alpha_pid);
    EXPECT_EQ(number(alpha, "restart_delay"), 10);
    EXPECT_EQ(number(beta, "restart_delay"), 60);
    EXPECT_GT(number(beta, "restart_due_seconds"), 30);
    EXPECT_EQ(number(alpha, "restart_due_seconds") - number(beta, "restart_due_seconds"), 10);
    EXPECT_FALSE(flag(alpha, "restart_estimate"));

    const ExecResult result = run_status(sandbox);
    const std::vector<std::string> out = lines_of(result.output);
    ASSERT_GE(out.size(), 3u) << result.output;
    EXPECT_EQ(out[1].rfind("  alpha: ended, not yet reaped: the supervisor is sleeping before beta's restart, 0 endings, "
                           "restart due in 0d 00:0", 0), 0u) << out[1];
    EXPECT_TRUE(contains(out[1], " (10 s delay after that sleep)")) << out[1];
    EXPECT_TRUE(contains(out[2], " (60 s SIGSEGV back-off)")) << out[2];
    // The same moment to the second: beta's due time plus 10 s is alpha's.
    const auto due_at = [](const std::string& line) { return line.substr(line.find(" at ") + 4, 24); };
    EXPECT_EQ(due_at(out[1]).substr(0, 11), due_at(out[2]).substr(0, 11));
}

// The lock table leaves out holders that the reader's pid namespace cannot
// see. From the supervisor's namespace and from the initial one the holder is
// visible (from the initial one the state file's pids are another
// namespace's: the holder's own is shown, the programs' are not); from a
// namespace below the supervisor's it is not, and that is no proof that
// nobody holds the lock.
TEST(StatusOfARunningSupervisor, SeenFromEachPidNamespace) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.install_status();
    sandbox.set_plan("alpha", {"block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1));
    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 0; }));

    int status = -1;
    Json json = status_json(sandbox, &status, {}, From::kOutside);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(flag(member(json.get(), "supervisor"), "running"));
    EXPECT_EQ(number(member(json.get(), "supervisor"), "pid"), sandbox.main_host_pid());
    EXPECT_TRUE(flag(program(json.get(), 0), "up"));
    EXPECT_FALSE(has(program(json.get(), 0), "pid"));

    json = status_json(sandbox, &status, {}, From::kBelow);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 4);
    EXPECT_FALSE(has(member(json.get(), "supervisor"), "running"));
    EXPECT_FALSE(has(member(json.get(), "supervisor"), "pid"));
    const ExecResult below = run_status(sandbox, {}, From::kBelow);
    EXPECT_EQ(below.status, 4);
    EXPECT_EQ(lines_of(below.output)[0].rfind("kestal-supervisor: running state unknown, directory /opt/kestal", 0), 0u)
        << below.output;
    EXPECT_TRUE(has_line(below.output, "  note: no holder of the run file's lock is visible, and this pid namespace "
                                       "may hide one: running state unknown"))
        << below.output;
}

// A plugin trial with the fallback after 3 failed runs: the count shows while
// the second run waits; after the third the record is gone, the pass is in
// normal mode, the count is 0 and the fallback counted. The restart delays
// pass at once where the sleep shim can be had, else for real.
TEST(StatusOfARunningSupervisor, PluginTrialCountThenTheFallback) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.install_status();
    sandbox.install_fake("/data/alpha");
    sandbox.write_file(std::string(kProgDir) + "/config",
                       R"({"__watch":{"processes":[{"base":"alpha"}],"plugin_fallback":{"failures":3}}})");
    sandbox.write_file("/data/.bootchk", R"({"version":"4.9.08.2","plugindata":1})");
    sandbox.set_plan("alpha", {"exit 1", "waitfor /tmp/fake/go exit 1", "exit 1", "block"});
    Sandbox::Command command;
    command.sleep_shim = Sandbox::shims_usable();
    command.args = {"-d"};
    sandbox.start(command);
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();

    // The program logs its start before the supervisor has published it (on
    // a busy machine, visibly so): the state is read once it shows the run.
    int status = -1;
    Json json;
    ASSERT_TRUE(wait_until([&] {
        json = status_json(sandbox, &status);
        return json && has(program(json.get(), 0), "started_as");
    })) << run_status(sandbox).output;
    const cJSON* supervisor = member(json.get(), "supervisor");
    EXPECT_EQ(text(supervisor, "mode"), "plugin");
    EXPECT_TRUE(flag(supervisor, "debug"));
    EXPECT_EQ(number(member(supervisor, "plugin_fallback"), "failed_runs"), 1);
    EXPECT_EQ(number(member(supervisor, "plugin_fallback"), "failures"), 3);
    EXPECT_EQ(text(program(json.get(), 0), "started_as"), "/data//alpha");
    EXPECT_TRUE(contains(run_status(sandbox).output, ", plugin mode, pass 1, plugin fallback after 3 failed runs shorter "
                                                    "than 300 s, plugin trial: 1 of 3 failed runs, debug on"))
        << run_status(sandbox).output;

    sandbox.write_file("/tmp/fake/go", "");
    ASSERT_TRUE(sandbox.wait_starts("alpha", 4)) << sandbox.output();
    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 0; }));
    json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    supervisor = member(json.get(), "supervisor");
    EXPECT_EQ(text(supervisor, "mode"), "normal");
    EXPECT_EQ(number(member(supervisor, "plugin_fallback"), "failed_runs"), 0);
    EXPECT_EQ(number(supervisor, "fallbacks"), 1);
    EXPECT_EQ(text(program(json.get(), 0), "started_as"), "alpha");
    EXPECT_EQ(number(program(json.get(), 0), "restart_code"), 129);
}

// The table as the supervisor read it at its start, not the file as it is now.
TEST(StatusOfARunningSupervisor, ConfigurationChangedAfterStartUp) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.install_status();
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1));
    sandbox.write_file(std::string(kProgDir) + "/config", config_for({"gamma"}));

    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 0; }));
    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    ASSERT_EQ(cJSON_GetArraySize(member(json.get(), "programs")), 2);
    EXPECT_EQ(text(program(json.get(), 0), "name"), "alpha");
    EXPECT_EQ(text(program(json.get(), 1), "name"), "beta");
}

// The supervisor's wall clock a day behind the reader's: durations and due
// times come from the monotonic clock and do not move.
TEST(StatusOfARunningSupervisor, WallClockSetBackADay) {
    // The clock shim is this machine's: the times are worked out by the same
    // code on every build.
    if (!Sandbox::shims_usable() || std::getenv("KESTAL_SUPERVISOR_UNDER_TEST")) {
        GTEST_SKIP() << "needs this machine's LD_PRELOAD shims";
    }
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.install_status();
    sandbox.set_plan("alpha", {"exit 5", "block"});
    Sandbox::Command command;
    command.preload = {KESTAL_E2E_CLOCK_SHIM};
    command.env = {"KESTAL_CLOCK_BACK=86400"};
    sandbox.start(command);
    ASSERT_TRUE(wait_until([&] { return stamped_lines(sandbox).size() == 1; })) << sandbox.output();

    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    const cJSON* supervisor = member(json.get(), "supervisor");
    EXPECT_GE(number(supervisor, "up_seconds"), 0);
    EXPECT_LE(number(supervisor, "up_seconds"), 30);
    const cJSON* alpha = program(json.get(), 0);
    EXPECT_GE(number(alpha, "restart_due_seconds"), 0);
    EXPECT_LE(number(alpha, "restart_due_seconds"), 10);
    EXPECT_GE(number(alpha, "down_seconds"), 0);
    EXPECT_LE(number(alpha, "down_seconds"), 10);
    // The times shown are on the reader's clock: today, not yesterday.
    char today[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%a %b %e", std::localtime(&now));
    const std::time_t a_minute_ago = now - 60;
    char minute_ago[32];
    std::strftime(minute_ago, sizeof minute_ago, "%a %b %e", std::localtime(&a_minute_ago));
    const std::string since = text(supervisor, "since");
    EXPECT_TRUE(since.rfind(today, 0) == 0 || since.rfind(minute_ago, 0) == 0) << since;
    // The exit line keeps the supervisor's own time, a day behind.
    EXPECT_NE(text(member(alpha, "last_ending"), "time").substr(0, 10), std::string(today).substr(0, 10));
}

// /tmp full from the start, and links planted at the state file's name and
// its temporary name: supervision goes on, one message, nothing written
// through a link, and the report says the state is unknown.
TEST(StatusOfARunningSupervisor, StateUnknownWhenTmpIsFullAndLinksArePlanted) {
    Sandbox::Options options;
    options.tmp_size = 256 * 1024;
    Sandbox sandbox(options);
    install_programs(sandbox, {"alpha"});
    sandbox.install_status();
    plant_victims(sandbox, "{}");
    sandbox.write_file(std::string(kRunDir) + "/keep", "");
    ASSERT_EQ(::symlink(kVictim, sandbox.host("/tmp/.uci/kestal-supervisor.state").c_str()), 0);
    ASSERT_EQ(::symlink(kVictim, sandbox.host("/tmp/.uci/kestal-supervisor.state.new").c_str()), 0);
    const auto victims = snapshot(sandbox.host(kVictims));
    {
        const int fd = ::open(sandbox.host("/tmp/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    sandbox.set_plan("alpha", {"block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    ASSERT_TRUE(sandbox.wait_output("state file /tmp/.uci/kestal-supervisor.state not written: "));
    EXPECT_EQ(lines_of(sandbox.output()).size(), 1u) << sandbox.output();
    EXPECT_EQ(snapshot(sandbox.host(kVictims)), victims);
    EXPECT_TRUE(sandbox.running());

    const ExecResult result = run_status(sandbox);
    EXPECT_EQ(result.status, 4) << result.output;
    EXPECT_TRUE(contains(result.output, "kestal-supervisor: running, pid " + std::to_string(sandbox.main_pid()) +
                                            ", state unknown")) << result.output;
    EXPECT_TRUE(has_line(result.output, "  note: the supervisor runs, but its state file "
                                        "/tmp/.uci/kestal-supervisor.state is unreadable or another process's: state "
                                        "unknown")) << result.output;
}

// Prometheus's text format, read by the format's own parser
// (python3-prometheus-client): every metric of a table of two programs.
TEST(StatusOfARunningSupervisor, PrometheusOutputReadByTheRealParser) {
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(start_until_first_exit_line(sandbox, "block", "signal 11"));
    const ExecResult result = run_status(sandbox, {"-p"});
    EXPECT_EQ(result.status, 1);
    const std::string exposition = sandbox.host("/tmp/metrics.txt");
    {
        std::ofstream out(exposition);
        out << result.output;
    }
    const std::string script =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in family.samples:\n"
        "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
        "        print(family.type, s.name, labels, s.value)\n";
    const std::string parsed = sandbox.host("/tmp/parsed.txt");
    const std::string command = "/usr/bin/python3 -c " + sh_quote(script) + " " + sh_quote(exposition) + " > " +
                                sh_quote(parsed) + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(parsed) << "\n" << result.output;
    const std::string samples = slurp(parsed);
    for (const char* line : {
             "gauge kestal_supervisor_up supervisor=kestal-supervisor 1.0",
             "gauge kestal_supervisor_state_known supervisor=kestal-supervisor 1.0",
             "gauge kestal_supervisor_plugin_mode supervisor=kestal-supervisor 0.0",
             "counter kestal_supervisor_segv_restarts_total supervisor=kestal-supervisor 1.0",
             "gauge kestal_supervisor_plugin_failed_runs supervisor=kestal-supervisor 0.0",
             "counter kestal_supervisor_plugin_fallbacks_total supervisor=kestal-supervisor 0.0",
             "gauge kestal_program_up program=alpha,supervisor=kestal-supervisor 1.0",
             "gauge kestal_program_up program=beta,supervisor=kestal-supervisor 0.0",
             "counter kestal_program_endings_total program=alpha,supervisor=kestal-supervisor 0.0",
             "counter kestal_program_endings_total program=beta,supervisor=kestal-supervisor 1.0",
             "gauge kestal_program_last_signal program=beta,supervisor=kestal-supervisor 11.0",
         }) {
        EXPECT_TRUE(has_line(samples, line)) << line << "\n" << samples;
    }
    EXPECT_TRUE(contains(samples, "gauge kestal_supervisor_start_time_seconds supervisor=kestal-supervisor ")) << samples;
}

// Prometheus's own linter (promtool check metrics, Debian's prometheus
// package) over the text of a supervisor with a program of every kind (the
// table has four rows): up, under a name that needs escaping in a label
// value; watched and aborted for a missed ping; down in its 10 s delay; in the
// SIGSEGV back-off. With independent restarts the three endings come within
// a second, each with its own timer.
TEST(StatusOfARunningSupervisor, PrometheusOutputPassesPromtoolsLinter) {
    const std::string promtool = "/usr/bin/promtool";
    ASSERT_EQ(::access(promtool.c_str(), X_OK), 0) << promtool << ": scripts/setup.sh installs Debian's prometheus";
    const std::string odd = "odd\"name\\x";
    Sandbox sandbox;
    sandbox.install_supervisor();
    sandbox.install_status();
    sandbox.write_file(std::string(kProgDir) + "/config",
                       "{\"__watch\":{\"independent_restarts\":true,\"processes\":[{\"base\":" + json_string(odd) +
                           "},{\"base\":\"watched\",\"watchdog\":1},{\"base\":\"down\"},{\"base\":\"segv\"}]}}");
    for (const std::string& name : {odd, std::string("watched"), std::string("down"), std::string("segv")}) {
        sandbox.install_fake(std::string(kProgDir) + "/" + name);
    }
    sandbox.set_plan(odd, {"block"});
    sandbox.set_plan("watched", {"ping 200 sleepms 300 noping", "ping 200"});
    sandbox.set_plan("down", {"exit 5", "block"});
    sandbox.set_plan("segv", {"signal 11", "block"});
    sandbox.start({});
    // Every program has started, and down, segv and watched (SIGABRT for the
    // missed ping) have ended once.
    ASSERT_TRUE(sandbox.wait_starts("segv", 1));
    ASSERT_TRUE(wait_until([&] { return stamped_lines(sandbox).size() == 3; })) << sandbox.output();

    const ExecResult result = run_status(sandbox, {"-p"});
    EXPECT_EQ(result.status, 1) << result.output;
    // What the linter is given holds every kind of sample.
    for (const std::string& line : {
             std::string("kestal_program_up{supervisor=\"kestal-supervisor\",program=\"watched\"} 0"),
             std::string("kestal_program_up{supervisor=\"kestal-supervisor\",program=\"down\"} 0"),
             std::string("kestal_program_up{supervisor=\"kestal-supervisor\",program=\"segv\"} 0"),
             std::string("kestal_program_last_exit_code{supervisor=\"kestal-supervisor\",program=\"down\"} 5"),
             std::string("kestal_program_last_signal{supervisor=\"kestal-supervisor\",program=\"segv\"} 11"),
             std::string("kestal_program_last_signal{supervisor=\"kestal-supervisor\",program=\"watched\"} 6"),
             std::string("kestal_program_watchdog_misses_total{supervisor=\"kestal-supervisor\",program=\"watched\"} 1"),
             std::string("kestal_program_up{supervisor=\"kestal-supervisor\",program=\"odd\\\"name\\\\x\"} 1"),
             std::string("kestal_supervisor_segv_restarts_total{supervisor=\"kestal-supervisor\"} 1"),
         }) {
        EXPECT_TRUE(has_line(result.output, line)) << line << "\n" << result.output;
    }
    const std::string exposition = sandbox.host("/tmp/metrics.prom");
    {
        std::ofstream out(exposition);
        out << result.output;
    }
    const std::string lint = sandbox.host("/tmp/lint.txt");
    const std::string command = promtool + " check metrics < " + sh_quote(exposition) + " > " + sh_quote(lint) + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << slurp(lint) << "\n" << result.output;
    EXPECT_EQ(slurp(lint), "") << result.output;
}

// ---------------------------------------------------------------------------
// No supervisor: the last run as its state file tells it, then planted run
// files and bad input, in one sandbox whose main program only waits.

class StatusWithoutSupervisor : public ::testing::Test {
protected:
    void SetUp() override {
        install_programs(sandbox_, {"alpha", "beta"});
        sandbox_.install_status();
        ASSERT_TRUE(start_idle(sandbox_));
    }

    Sandbox sandbox_;
};

TEST_F(StatusWithoutSupervisor, LastRunAfterAFailedNormalBoot) {
    sandbox_.set_plan("alpha", {"block"});
    sandbox_.set_plan("beta", {"exit 129"});
    Sandbox::Command supervisor;
    const ExecResult run = sandbox_.exec(supervisor);
    ASSERT_TRUE(contains(run.output, "failed for normal boot, exit")) << run.output;
    const std::vector<std::string> lines = stamped_lines(sandbox_);
    ASSERT_EQ(lines.size(), 1u);

    int status = -1;
    Json json = status_json(sandbox_, &status, {}, From::kOutside);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 3);
    const cJSON* supervisor_json = member(json.get(), "supervisor");
    EXPECT_FALSE(flag(supervisor_json, "running"));
    EXPECT_FALSE(has(supervisor_json, "up_seconds"));
    EXPECT_EQ(text(supervisor_json, "directory"), "/opt/kestal");
    EXPECT_FALSE(flag(program(json.get(), 0), "up"));
    EXPECT_EQ(number(program(json.get(), 0), "endings"), 0);
    const cJSON* beta = program(json.get(), 1);
    EXPECT_EQ(number(member(beta, "last_ending"), "exit_code"), 129);
    EXPECT_FALSE(has(beta, "restart_delay"));
    EXPECT_FALSE(has(beta, "waiting_for_new_pass"));

    const ExecResult result = run_status(sandbox_, {}, From::kOutside);
    EXPECT_EQ(result.status, 3);
    const std::vector<std::string> out = lines_of(result.output);
    ASSERT_EQ(out.size(), 3u) << result.output;
    EXPECT_EQ(out[0].rfind("kestal-supervisor: not running; last run: pid ", 0), 0u) << out[0];
    EXPECT_TRUE(contains(out[0], ", directory /opt/kestal, normal mode, pass 1, debug off, 1 exit line")) << out[0];
    EXPECT_EQ(out[1], "  alpha: not running, 0 endings");
    EXPECT_EQ(out[2], "  beta: not running, 1 ending, last " + lines[0]);

    // From the sandbox's pid namespace, below the initial one, no holder in
    // the lock table proves nothing.
    const ExecResult inside = run_status(sandbox_);
    EXPECT_EQ(inside.status, 4);
    EXPECT_TRUE(contains(inside.output, "kestal-supervisor: running state unknown, directory /opt/kestal")) << inside.output;

    // No run file at all.
    const ExecResult none = run_status(sandbox_, {"other"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.output, "other: not running, no run file /tmp/.uci/other.run\n");
}

// Killed with SIGKILL: its state file stays, and is shown as the last run.
// The supervisor runs beside the sandbox's main program, which outlives it.
TEST(StatusOfAKilledSupervisor, ShowsItsLastRun) {
    // The shell executes the supervisor itself: a binary of another machine
    // only where binfmt_misc runs it.
    if (std::getenv("KESTAL_SUPERVISOR_LAUNCHER") && !Sandbox::through_binfmt()) {
        GTEST_SKIP() << "the supervisor runs only behind its launcher";
    }
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.install_status();
    sandbox.set_plan("alpha", {"block"});
    sandbox.set_plan("beta", {"block"});
    Sandbox::Command beside;
    beside.file = "/bin/sh";
    beside.argv0 = "sh";
    beside.args = {"-c", std::string(kSupervisorPath) + " >/dev/null 2>&1 & exec sleep 200"};
    beside.under_launcher = false;
    sandbox.start(beside);
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1));
    Json state;
    ASSERT_TRUE(wait_until([&] {
        state.reset(cJSON_Parse(sandbox.read_file("/tmp/.uci/kestal-supervisor.state").value_or("").c_str()));
        return state && cJSON_GetArraySize(member(state.get(), "programs")) == 2 &&
               number(program(state.get(), 1), "pid") > 0;
    }));
    const int supervisor_pid = static_cast<int>(number(state.get(), "pid"));
    ASSERT_EQ(::kill(sandbox.host_pid(supervisor_pid), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !sandbox.alive(supervisor_pid); }));

    const ExecResult result = run_status(sandbox, {}, From::kOutside);
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_EQ(result.output.rfind("kestal-supervisor: not running; last run: pid " + std::to_string(supervisor_pid) +
                                      ", started ", 0), 0u) << result.output;
    EXPECT_TRUE(has_line(result.output, "  alpha: not running, 0 endings")) << result.output;
    EXPECT_TRUE(has_line(result.output, "  beta: not running, 0 endings")) << result.output;
}

std::string exit_line(const std::string& name, const std::string& tail) {
    return "Wed Dec 16 23:44:02 2026: " + name + " " + tail + "\n";
}

// Run files the supervisor never wrote: read, counted, never refused.
TEST_F(StatusWithoutSupervisor, PlantedRunFilesAreReadNotRefused) {
    std::string compacted = "/opt/kestal\n";
    while (compacted.size() < 33 * 1024) compacted += exit_line("beta", "killed by signal(11)");
    const std::string cut = std::string(255, 'x');  // a line cut at 255 bytes, continued
    const struct {
        const char* label;
        std::string content;
        int skipped;
        bool compacted;
    } cases[] = {
        {"compacted", compacted, 0, true},
        {"garbled", "/opt/kestal\n" + exit_line("beta", "exited normally with code(3)") + "garbage\n" + cut +
                        exit_line("beta", "killed by signal(9)") + exit_line("alpha", "exited normally with code(") +
                        "Wed Dec 16 23:44:0",
         4, false},
        {"empty", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = std::string("/tmp/.uci/") + c.label + ".run";
        sandbox_.write_file(path, c.content);
        int status = -1;
        Json json = status_json(sandbox_, &status, {path}, From::kOutside);
        ASSERT_TRUE(json);
        EXPECT_EQ(status, 3);
        const cJSON* supervisor = member(json.get(), "supervisor");
        EXPECT_EQ(text(supervisor, "name"), c.label);
        EXPECT_EQ(number(supervisor, "run_file_bytes"), static_cast<double>(c.content.size()));
        EXPECT_EQ(number(supervisor, "lines_skipped"), c.skipped);
        EXPECT_EQ(flag(supervisor, "maybe_compacted"), c.compacted);
        EXPECT_EQ(cJSON_GetArraySize(member(json.get(), "programs")), 0);
    }
}

TEST_F(StatusWithoutSupervisor, BadInputIsOneLineAndStatusTwo) {
    sandbox_.write_file("/tmp/.uci/real.run", "/opt/kestal\n");
    ASSERT_EQ(::symlink("real.run", sandbox_.host("/tmp/.uci/link.run").c_str()), 0);
    ASSERT_EQ(::mkfifo(sandbox_.host("/tmp/.uci/fifo.run").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(sandbox_.host("/tmp/.uci/dir.run").c_str(), 0755), 0);
    const std::string usage = "usage: kestal-status [-j | -p [-o FILE]] [RUNFILE | NAME]\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"/tmp/.uci/link.run"}, "kestal-status: /tmp/.uci/link.run: refused: the run file is a symbolic link\n"},
        {{"link"}, "kestal-status: /tmp/.uci/link.run: refused: the run file is a symbolic link\n"},
        {{"/tmp/.uci/fifo.run"}, "kestal-status: /tmp/.uci/fifo.run: refused: the run file is not a regular file\n"},
        {{"/tmp/.uci/dir.run"}, "kestal-status: /tmp/.uci/dir.run: refused: the run file is not a regular file\n"},
        {{"/proc/self/mem"}, "kestal-status: /proc/self/mem: cannot read the run file: EIO\n"},
        {{"-x"}, usage},
        {{"-j", "-p"}, usage},
        {{"a", "b"}, usage},
        {{""}, usage},
        {{"-j", std::string(5000, 'n')}, "kestal-status: the run file's path is too long\n"},
        {{"-p", "-o"}, usage},
        {{"-o", "/tmp/a.prom"}, usage},
        {{"-j", "-o", "/tmp/a.prom"}, usage},
        {{"-p", "-o", "/tmp/a.prom", "-o", "/tmp/b.prom"}, usage},
        {{"-p", "-o", ""}, usage},
        {{"-p", "-o", "/tmp/" + std::string(5000, 'n')}, "kestal-status: the output file's path is too long\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0].substr(0, 40));
        const ExecResult result = run_status(sandbox_, c.args);
        EXPECT_EQ(result.status, 2);
        // EIO stands for the C library's own text: glibc's and uClibc-ng's,
        // or musl's.
        const std::size_t eio = c.message.find("EIO\n");
        if (eio == std::string::npos) {
            EXPECT_EQ(result.output, c.message);
        } else {
            const std::string head = c.message.substr(0, eio);
            EXPECT_TRUE(result.output == head + "Input/output error\n" || result.output == head + "I/O error\n")
                << result.output;
        }
    }

    // A report that cannot be written (a full device) says so.
    Sandbox::Command full;
    full.file = kStatusPath;
    full.argv0 = kStatusPath;
    full.args = {"/tmp/.uci/real.run"};
    full.wrapper = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    const ExecResult result = sandbox_.exec(full);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "kestal-status: cannot write the output: No space left on device\n");
}

// ---------------------------------------------------------------------------
// A run file whose lock is held (by flock(1), the sandbox's main program),
// beside state files that differ from case to case: a state that may not be
// the holder's is never shown, and what comes from the files is shown safely.

class StatusWithAHeldRunFile : public ::testing::Test {
protected:
    void SetUp() override {
        install_programs(sandbox_, {"alpha"});
        sandbox_.install_status();
        sandbox_.write_file(kHeld, "/opt/kestal\n");
        Sandbox::Command holder;
        holder.file = "/usr/bin/flock";
        holder.argv0 = "flock";
        holder.args = {"-x", kHeld, "sleep", "200"};
        holder.under_launcher = false;
        sandbox_.start(holder);
        ASSERT_TRUE(wait_until([&] { return sandbox_.main_pid() > 0; }));
        ASSERT_TRUE(wait_until([&] { return contains(run_status(sandbox_, {kHeld}).output, ": running, pid "); }));
    }

    // A state file naming `pid`, started `age` seconds ago, with `programs`.
    std::string state(int pid, double age, const std::string& programs) const {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double mono = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
        return "{\"version\":1,\"pid\":" + std::to_string(pid) + ",\"started\":1,\"started_mono\":" +
               std::to_string(mono - age) + ",\"pass\":1,\"mode\":\"normal\",\"programs\":[" + programs + "]}";
    }

    static constexpr char kHeld[] = "/tmp/.uci/held.run";
    static constexpr char kHeldState[] = "/tmp/.uci/held.state";
    Sandbox sandbox_;
};

// True when `text` is well-formed UTF-8 (what strict JSON parsers demand).
bool is_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

TEST_F(StatusWithAHeldRunFile, NeverShowsAStateThatMayNotBeTheHoldersAndShowsFileTextsSafely) {
    const int holder = sandbox_.main_pid();
    // A byte that is not UTF-8 (raw in the file) and a terminal command.
    const std::string odd = "{\"name\":\"al\xfepha\\u001b[31m\",\"pid\":0,\"endings\":1,"
                            "\"last_ending\":{\"signal\":9,\"line\":\"Fri Aug 21 10:15:02 2015: al\xfepha killed\"}}";
    const struct {
        const char* label;
        std::string content;  // "" for no state file
        int status;
        std::string line;  // a whole line of the text
    } cases[] = {
        {"missing", "", 4, "  note: the supervisor runs, but its state file /tmp/.uci/held.state is missing: state unknown"},
        {"another pid", state(holder + 1000, 0, ""), 4,
         "  note: the supervisor runs, but its state file /tmp/.uci/held.state is unreadable or another process's: "
         "state unknown"},
        {"garbage", "{\"pid\":", 4,
         "  note: the supervisor runs, but its state file /tmp/.uci/held.state is unreadable or another process's: "
         "state unknown"},
        {"older than the holder", state(holder, 3600, ""), 4,
         "  note: the supervisor runs, but its state file /tmp/.uci/held.state is older than its start: state unknown"},
        {"not text", state(holder, 0, odd), 1, "  al\\xfepha\\x1b[31m: down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.content.empty()) {
            std::filesystem::remove(sandbox_.host(kHeldState));
        } else {
            sandbox_.write_file(kHeldState, c.content);
        }
        const ExecResult result = run_status(sandbox_, {kHeld});
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(contains(result.output, "held: running, pid " + std::to_string(holder))) << result.output;
        EXPECT_TRUE(contains(result.output, c.line)) << result.output;
        for (char byte : result.output) EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 || byte == '\n') << result.output;
        const ExecResult json = run_status(sandbox_, {"-j", kHeld});
        EXPECT_EQ(json.status, c.status);
        EXPECT_TRUE(is_utf8(json.output)) << json.output;
        EXPECT_TRUE(Json(cJSON_Parse(json.output.c_str()))) << json.output;
    }
}

// ---------------------------------------------------------------------------
// -p -o FILE: the text for the node exporter's textfile collector, which may
// read the file at any moment. Here the run file is absent (the text is two
// fixed samples), so the file must hold what -p prints.

constexpr char kTextfileDir[] = "/tmp/textfile";
constexpr char kTextfile[] = "/tmp/textfile/kestal-supervisor.prom";

// The names in the sandbox's directory `dir`.
std::vector<std::string> names_in(const Sandbox& sandbox, const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.host(dir))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The samples with the report's clock cut out: the one value that differs
// between two runs of kestal-status.
std::string without_report_clock(std::string text) {
    const std::string sample = "kestal_supervisor_report_monotonic_seconds{";
    for (std::size_t at = text.find(sample); at != std::string::npos; at = text.find(sample, at + 1)) {
        const std::size_t value = text.find("} ", at) + 2;
        text.erase(value, text.find('\n', value) - value);
    }
    return text;
}

// Replaced whole by a rename, never rewritten in place (a hard link to the
// old file keeps the old text), 0644 under any umask, a link planted at its
// name replaced and not followed, nothing left beside it, and status 0
// although the supervisor is not running: the file carries the state.
TEST_F(StatusWithoutSupervisor, PrometheusFileIsReplacedWhole) {
    ASSERT_EQ(::mkdir(sandbox_.host(kTextfileDir).c_str(), 0755), 0);
    const ExecResult printed = run_status(sandbox_, {"-p", "other"});
    ASSERT_EQ(printed.status, 3);
    ASSERT_TRUE(contains(printed.output, "kestal_supervisor_up{supervisor=\"other\"} 0\n")) << printed.output;
    sandbox_.write_file(kTextfile, "old\n", 0600);
    ASSERT_EQ(::link(sandbox_.host(kTextfile).c_str(), sandbox_.host("/tmp/old.keep").c_str()), 0);
    sandbox_.write_file("/tmp/victim", "victim\n");

    Sandbox::Command write;
    write.file = kStatusPath;
    write.argv0 = kStatusPath;
    write.args = {"-p", "-o", kTextfile, "other"};
    write.wrapper = {"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh"};
    for (const char* planted : {"a regular file", "a link"}) {
        SCOPED_TRACE(planted);
        const ExecResult result = sandbox_.exec(write);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(without_report_clock(sandbox_.read_file(kTextfile).value_or("")), without_report_clock(printed.output));
        struct stat st {};
        ASSERT_EQ(::lstat(sandbox_.host(kTextfile).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(names_in(sandbox_, kTextfileDir), std::vector<std::string>{"kestal-supervisor.prom"});
        std::filesystem::remove(sandbox_.host(kTextfile));
        ASSERT_EQ(::symlink("/tmp/victim", sandbox_.host(kTextfile).c_str()), 0);
    }
    EXPECT_EQ(slurp(sandbox_.host("/tmp/old.keep")), "old\n");
    EXPECT_EQ(slurp(sandbox_.host("/tmp/victim")), "victim\n");
}

// Every way the file cannot be written: status 2, one line naming the file,
// the old file as it was and no new one left beside it. The last case fills
// /tmp, so that the new file's text finds no room.
TEST(StatusPrometheusFile, AFailedWriteLeavesTheOldFile) {
    Sandbox::Options options;
    options.tmp_size = 256 * 1024;
    Sandbox sandbox(options);
    install_programs(sandbox, {"alpha"});
    sandbox.install_status();
    ASSERT_TRUE(start_idle(sandbox));
    ASSERT_EQ(::mkdir(sandbox.host(kTextfileDir).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(sandbox.host("/tmp/textfile/dir.prom").c_str(), 0755), 0);
    const std::string old = "kestal_supervisor_up{supervisor=\"kestal-supervisor\"} 1\n";
    sandbox.write_file(kTextfile, old);
    sandbox.write_file(std::string(kRunDir) + "/keep", "");
    ASSERT_EQ(::symlink("other.run", sandbox.host("/tmp/.uci/link.run").c_str()), 0);
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"a refused run file", {"-p", "-o", kTextfile, "/tmp/.uci/link.run"},
         "kestal-status: /tmp/.uci/link.run: refused: the run file is a symbolic link\n"},
        {"no directory", {"-p", "-o", "/tmp/none/kestal-supervisor.prom", "other"},
         "kestal-status: /tmp/none/kestal-supervisor.prom: cannot create a new file beside it: No such file or "
         "directory\n"},
        {"a directory in its place", {"-p", "-o", "/tmp/textfile/dir.prom", "other"},
         "kestal-status: /tmp/textfile/dir.prom: cannot replace it: Is a directory\n"},
        {"a full /tmp", {"-p", "-o", kTextfile, "other"},
         "kestal-status: /tmp/textfile/kestal-supervisor.prom: cannot write the new file: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) == "a full /tmp") {
            const int fd = ::open(sandbox.host("/tmp/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        }
        const ExecResult result = run_status(sandbox, c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, c.message);
        EXPECT_EQ(sandbox.read_file(kTextfile).value_or(""), old);
        EXPECT_EQ(names_in(sandbox, kTextfileDir), (std::vector<std::string>{"dir.prom", "kestal-supervisor.prom"}));
        EXPECT_TRUE(std::filesystem::is_empty(sandbox.host("/tmp/textfile/dir.prom")));
    }
}

// ---------------------------------------------------------------------------
// A program stopped by SIGSTOP is alive but does no work: stopped, not up,
// in every form, and the exit status of a program that is not up; after
// SIGCONT it is up again, and nothing says stopped.

TEST(StatusOfARunningSupervisor, StoppedProgramIsStoppedUntilItContinues) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    sandbox.install_status();
    sandbox.set_plan("alpha", {"block"});
    sandbox.set_plan("beta", {"block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1)) << sandbox.output();
    const int alpha_pid = sandbox.starts("alpha")[0].pid;
    const pid_t alpha_host = sandbox.host_pid(alpha_pid);
    ASSERT_GT(alpha_host, 0);
    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 0; })) << run_status(sandbox).output;

    ASSERT_EQ(::kill(alpha_host, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] {
        const std::string stat = slurp("/proc/" + std::to_string(alpha_host) + "/stat");
        return contains(stat, ") T ");
    }));
    const ExecResult shown = run_status(sandbox);
    EXPECT_EQ(shown.status, 1);
    EXPECT_TRUE(contains(shown.output, "\n  alpha: stopped, pid " + std::to_string(alpha_pid) + ", up ")) << shown.output;
    EXPECT_TRUE(contains(shown.output, "\n  beta: up, pid ")) << shown.output;
    int status = -1;
    Json json = status_json(sandbox, &status);
    ASSERT_TRUE(json);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(flag(program(json.get(), 0), "up"));
    EXPECT_TRUE(flag(program(json.get(), 0), "stopped"));
    EXPECT_EQ(number(program(json.get(), 0), "pid"), alpha_pid);
    EXPECT_FALSE(has(program(json.get(), 1), "stopped"));
    const std::string prom = run_status(sandbox, {"-p"}).output;
    EXPECT_TRUE(contains(prom, "kestal_program_up{supervisor=\"kestal-supervisor\",program=\"alpha\"} 0\n")) << prom;
    EXPECT_TRUE(contains(prom, "kestal_program_stopped{supervisor=\"kestal-supervisor\",program=\"alpha\"} 1\n")) << prom;

    ASSERT_EQ(::kill(alpha_host, SIGCONT), 0);
    ASSERT_TRUE(wait_until([&] { return run_status(sandbox).status == 0; })) << run_status(sandbox).output;
    const ExecResult again = run_status(sandbox);
    EXPECT_TRUE(contains(again.output, "\n  alpha: up, pid " + std::to_string(alpha_pid) + ", up ")) << again.output;
    EXPECT_FALSE(contains(again.output + run_status(sandbox, {"-j"}).output + run_status(sandbox, {"-p"}).output, "stopped"));
    EXPECT_EQ(sandbox.starts("alpha").size(), 1u);
}

}  // namespace
}  // namespace kestal_e2e
