// SPDX-License-Identifier: MIT
// The watchdog, in real time: programs that ping the notify socket, stop
// pinging, never ping, block SIGABRT, or hang while the supervisor sleeps
// before another program's restart; pings from processes that do not count;
// a configuration without a watchdog; bad values; things planted at the
// socket's name; and an engine that pings through libsystemd itself.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <thread>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

constexpr char kSocket[] = "/tmp/.uci/kestal-supervisor.notify";
constexpr char kRecord[] = "/data/.bootchk";

// One row of the configuration: its name and the text of its "watchdog"
// member ("" for none).
struct Row {
    std::string name;
    std::string watchdog;
};

std::string watch_config(const std::vector<Row>& rows, const std::string& extra = "") {
    std::string entries;
    for (const Row& row : rows) {
        entries += entries.empty() ? "" : ",";
        entries += "{\"base\":" + json_string(row.name);
        if (!row.watchdog.empty()) entries += ",\"watchdog\":" + row.watchdog;
        entries += "}";
    }
    return "{\"__watch\":{\"processes\":[" + entries + "]" + extra + "}}";
}

// The supervisor, the configuration and a fake program for each row.
void install_rows(const Sandbox& sandbox, const std::vector<Row>& rows, const std::string& extra = "") {
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", watch_config(rows, extra));
    for (const Row& row : rows) sandbox.install_fake(std::string(kProgDir) + "/" + row.name);
}

double wall_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// When a marker file of the fake programs was made. A start's marker is
// made just after its line in the start log, so a test that has seen the
// start may still be a moment early for the marker: it is waited for.
double marker_time(const Sandbox& sandbox, const std::string& marker) {
    const std::string path = sandbox.host(std::string(kFakeDir) + "/" + marker);
    struct stat st {};
    EXPECT_TRUE(wait_until([&] { return ::stat(path.c_str(), &st) == 0; })) << marker;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Waits for `line` in the supervisor's output and says when it was seen.
double seen_at(const Sandbox& sandbox, const std::string& line) {
    EXPECT_TRUE(sandbox.wait_output(line)) << line << "\n" << sandbox.output();
    return wall_seconds();
}

// The watchdog variables that a start of `name` found in its environment.
std::string environment_of(const Sandbox& sandbox, const std::string& name, std::size_t start = 0) {
    const int pid = sandbox.starts(name).at(start).pid;
    return sandbox.read_file(std::string(kFakeDir) + "/" + name + ".env." + std::to_string(pid)).value_or("(none)");
}

std::string watchdog_environment(int seconds, int pid) {
    return std::string("NOTIFY_SOCKET=") + kSocket + "\nWATCHDOG_USEC=" + std::to_string(seconds) + "000000\n" +
           "WATCHDOG_PID=" + std::to_string(pid) + "\n";
}

std::string missed(const std::string& name, int seconds) {
    return name + " missed its watchdog (" + std::to_string(seconds) + " secs), send SIGABRT";
}

// Waits for `name`'s SIGABRT for a missed ping and checks that it came
// `low` to `high` seconds after the marker `since` was made; returns when.
double abort_after(const Sandbox& sandbox, const std::string& name, int seconds, const std::string& since, double low,
                   double high) {
    const double aborted = seen_at(sandbox, missed(name, seconds));
    const double after = aborted - marker_time(sandbox, since);
    EXPECT_GE(after, low) << since;
    EXPECT_LE(after, high) << since;
    return aborted;
}

bool is_socket(const Sandbox& sandbox, const std::string& path) {
    struct stat st {};
    return ::lstat(sandbox.host(path).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

constexpr long kSigchldBit = 1L << (SIGCHLD - 1);

// The signals the supervisor catches, where the process on this machine is
// the supervisor itself (not an emulator running it); -1 otherwise.
long caught_signals(Sandbox& sandbox) {
    if (Sandbox::through_binfmt() || std::getenv("KESTAL_SUPERVISOR_LAUNCHER")) return -1;
    const std::string status = slurp("/proc/" + std::to_string(sandbox.main_host_pid()) + "/status");
    const std::size_t at = status.find("SigCgt:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 7), nullptr, 16);
}

TEST(Watchdog, PingingProgramRunsOnWithTheProtocolsEnvironment) {
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", "1"}, {"beta", ""}});
    sandbox.set_plan("alpha", {"ping 300"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1)) << sandbox.output();

    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(sandbox.output(), "");
    EXPECT_EQ(sandbox.starts("alpha").size(), 1u);
    EXPECT_TRUE(sandbox.alive(sandbox.starts("alpha").at(0).pid));
    EXPECT_EQ(environment_of(sandbox, "alpha"), watchdog_environment(1, sandbox.starts("alpha").at(0).pid));
    EXPECT_EQ(environment_of(sandbox, "beta"), "");  // a row without the member gets nothing added
    EXPECT_TRUE(is_socket(sandbox, kSocket));

    // The supervisor holds its run file, the socket (beside the one named
    // after the run file) and its wake-up pipe, and catches SIGCHLD (the
    // only signal it ever catches; a sanitizer's runtime catches others of
    // its own).
    const auto fds = open_fds(sandbox.main_host_pid());
    const std::string name_lock = run_name_lock_socket(sandbox.main_host_pid());
    int sockets = 0;
    int pipes = 0;
    for (const auto& [fd, target] : fds) {
        sockets += target.rfind("socket:", 0) == 0 && target != name_lock;
        pipes += target.rfind("pipe:", 0) == 0;
    }
    EXPECT_EQ(sockets, 1);
    EXPECT_GE(pipes, 1);
    const long caught = caught_signals(sandbox);
    if (caught >= 0) {
        EXPECT_NE(caught & kSigchldBit, 0) << std::hex << caught;
    }

    // kestal-status shows the setting of the watched row alone.
    sandbox.install_status();
    Sandbox::Command status;
    status.file = status.argv0 = kStatusPath;
    const ExecResult text = sandbox.exec(status);
    EXPECT_TRUE(text.output.find(", 0 endings, watchdog 1 s, last ping 0d 00:00:0") != std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("watchdog", text.output.find("beta:")), std::string::npos) << text.output;
    status.args = {"-j"};
    const ExecResult json = sandbox.exec(status);
    cJSON* root = cJSON_Parse(json.output.c_str());
    ASSERT_NE(root, nullptr) << json.output;
    const cJSON* programs = cJSON_GetObjectItem(root, "programs");
    const cJSON* alpha_watchdog = cJSON_GetObjectItem(cJSON_GetArrayItem(programs, 0), "watchdog");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(alpha_watchdog, "seconds")), 1.0) << json.output;
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(programs, 1), "watchdog"), nullptr) << json.output;
    cJSON_Delete(root);
}

TEST(Watchdog, NoMemberAnywhereMeansNoSocketNoEnvironmentNoHandler) {
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", ""}});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();

    EXPECT_FALSE(sandbox.exists(kSocket));
    EXPECT_EQ(environment_of(sandbox, "alpha"), "");
    std::vector<int> numbers;
    const std::string name_lock = run_name_lock_socket(sandbox.main_host_pid());
    EXPECT_NE(name_lock, "");
    for (const auto& [fd, target] : open_fds(sandbox.main_host_pid())) {
        numbers.push_back(fd);
        if (fd > 2) {
            EXPECT_TRUE(target == kRunFile || target == name_lock) << "descriptor " << fd << ": " << target;
        }
    }
    EXPECT_EQ(numbers.size(), 5u);
    const long caught = caught_signals(sandbox);
    if (caught >= 0) {
        EXPECT_EQ(caught & kSigchldBit, 0) << std::hex << caught;
    }
    EXPECT_EQ(sandbox.output(), "");
}

TEST(Watchdog, ProgramThatStopsPingingIsAbortedAfterItsIntervalAndRestarted) {
    record_fault("a watched program (watchdog 1) stops pinging but keeps running: a hang",
                 "SIGABRT 1 s after its last ping (within the tick), the exit line with signal 6, the restart 10 s later "
                 "with -r 6");
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", "1"}});
    sandbox.set_plan("alpha", {"ping 300 sleepms 1500 noping touch /tmp/fake/hung", "ping 300"});
    sandbox.start({});

    // The last ping came at most 0.3 s before the pings stopped.
    const double aborted = abort_after(sandbox, "alpha", 1, "hung", 0.6, 3.0);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    EXPECT_GE(marker_time(sandbox, "alpha.start2") - aborted, 9.0);
    EXPECT_EQ(argvs(sandbox, "alpha"), (std::vector<Argv>{{"alpha"}, {"alpha", "-r", "6"}}));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"alpha killed by signal(6)"});
    EXPECT_EQ(sandbox.output(), missed("alpha", 1) + "\nWill restart normal prog after 10 secs\n");
    // The new instance has its own deadline and pid.
    EXPECT_EQ(environment_of(sandbox, "alpha", 1), watchdog_environment(1, sandbox.starts("alpha").at(1).pid));
}

// A new pass (exit 160) kills the old instances by name and starts new ones,
// each with a deadline of its own: nothing is signalled for the old ones.
TEST(Watchdog, NewPassStartsEveryProgramWithAFreshDeadline) {
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", "2"}, {"beta", "2"}});
    sandbox.set_plan("alpha", {"ping 200 waitfor /tmp/fake/beta.start1 sleepms 500 exit 160", "ping 200"});
    sandbox.set_plan("beta", {"ping 200", "ping 200"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2) && sandbox.wait_starts("beta", 2)) << sandbox.output();
    const int old_beta = sandbox.starts("beta").at(0).pid;
    EXPECT_TRUE(sandbox.wait_output("No such pid(" + std::to_string(old_beta) + ") for reexec"));
    std::this_thread::sleep_for(std::chrono::seconds(3));

    EXPECT_EQ(sandbox.output(), "No such pid(" + std::to_string(old_beta) + ") for reexec\n");
    EXPECT_EQ(argvs(sandbox, "beta"), (std::vector<Argv>{{"beta"}, {"beta", "-r", "160"}}));
    EXPECT_EQ(environment_of(sandbox, "beta", 1), watchdog_environment(2, sandbox.starts("beta").at(1).pid));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"alpha exited normally with code(160)"});
}

TEST(Watchdog, ProgramThatNeverPingsIsAbortedItsIntervalAfterItsStart) {
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", "2"}});
    sandbox.start({});

    abort_after(sandbox, "alpha", 2, "alpha.start1", 1.8, 4.0);
    ASSERT_TRUE(wait_until([&] { return !exit_lines(sandbox).empty(); }));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"alpha killed by signal(6)"});
}

TEST(Watchdog, ProgramThatBlocksSigabrtIsKilledTenSecondsLater) {
    record_fault("a hung watched program blocks SIGABRT",
                 "SIGKILL 10 s after the SIGABRT, and the exit line with signal 9");
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", "1"}});
    sandbox.set_plan("alpha", {"blockabrt"});
    sandbox.start({});

    const double aborted = seen_at(sandbox, missed("alpha", 1));
    const double killed = seen_at(sandbox, "alpha did not end 10 secs after SIGABRT, send SIGKILL");
    EXPECT_GE(killed - aborted, 9.5);
    // Loose above: under emulation on a busy machine the output is seen
    // seconds late; a kill that waits a second full delay is still caught.
    EXPECT_LT(killed - aborted, 19.0);
    ASSERT_TRUE(wait_until([&] { return !exit_lines(sandbox).empty(); }));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"alpha killed by signal(9)"});
}

TEST(Watchdog, PingsCountOnlyFromTheWatchedProgramItself) {
    record_fault("pings for a hung program from its own child, from another watched row and from a stranger who "
                 "knows the socket",
                 "none of them counts: the program is sent SIGABRT on time; the other row is left alone");
    Sandbox sandbox;
    // alpha's child pings in its stead; beta pings for itself; a stranger
    // that knows the socket pings too. None of it is alpha's.
    install_rows(sandbox, {{"alpha", "2"}, {"beta", "60"}});
    sandbox.install_fake(std::string(kProgDir) + "/stranger");
    sandbox.set_plan("alpha", {"pingchild 200"});
    sandbox.set_plan("beta", {"ping 200"});
    sandbox.set_plan("stranger", {"ping 100 sleepms 3000 exit 0"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1)) << sandbox.output();

    Sandbox::Command stranger;
    stranger.argv0 = std::string(kProgDir) + "/stranger";
    stranger.file = stranger.argv0;
    stranger.env = {std::string("NOTIFY_SOCKET=") + kSocket};
    EXPECT_EQ(sandbox.exec(stranger).status, 0);

    seen_at(sandbox, missed("alpha", 2));
    ASSERT_TRUE(wait_until([&] { return !exit_lines(sandbox).empty(); }));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"alpha killed by signal(6)"});
    EXPECT_EQ(sandbox.output().find("beta"), std::string::npos) << sandbox.output();
    EXPECT_TRUE(sandbox.alive(sandbox.starts("beta").at(0).pid));
}

TEST(Watchdog, HangIsNoticedWhileTheSupervisorSleepsBeforeAnotherRestart) {
    record_fault("a watched program hangs while the supervisor sleeps 10 s before another program's restart",
                 "SIGABRT on time, during the sleep; its ending is handled after the sleep, with its own exit line "
                 "and restart");
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", ""}, {"beta", "2"}});
    // beta stops pinging just as alpha's ending sends the supervisor into
    // its 10 seconds' sleep.
    sandbox.set_plan("alpha", {"waitfor /tmp/fake/hung exit 0"});
    sandbox.set_plan("beta", {"ping 300 sleepms 500 noping touch /tmp/fake/hung", "ping 300"});
    sandbox.start({});

    const double aborted = abort_after(sandbox, "beta", 2, "hung", 1.5, 3.5);

    // Its ending is handled after the sleep, as every ending is.
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2) && sandbox.wait_starts("beta", 2)) << sandbox.output();
    EXPECT_LT(aborted, marker_time(sandbox, "alpha.start2"));
    EXPECT_EQ(exit_lines(sandbox),
              (std::vector<std::string>{"alpha exited normally with code(0)", "beta killed by signal(6)"}));
    EXPECT_EQ(argvs(sandbox, "beta"), (std::vector<Argv>{{"beta"}, {"beta", "-r", "6"}}));
    EXPECT_EQ(sandbox.output(), "Will restart normal prog after 10 secs\n" + missed("beta", 2) +
                                    "\nWill restart normal prog after 10 secs\n");
}

TEST(Watchdog, HangsInAPluginTrialCountAsFailedRunsAndTheFallbackComes) {
    record_fault("a plugin engine that hangs at every start (watchdog 1, plugin_fallback failures 2)",
                 "each hang is a failed run; after the second the record is removed and the engine runs in normal "
                 "mode with -r 129");
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", "1"}}, R"(,"plugin_fallback":{"failures":2,"healthy_after":60})");
    sandbox.install_fake("/data/alpha");
    sandbox.write_file(kRecord, R"({"version":"4.9.08.2","plugindata":1})");
    // Both plugin runs hang at once; the normal one pings.
    sandbox.set_plan("alpha", {"block", "block", "ping 300"});
    sandbox.start({});

    ASSERT_TRUE(sandbox.wait_starts("alpha", 3)) << sandbox.output();
    EXPECT_EQ(argvs(sandbox, "alpha"), (std::vector<Argv>{plugin_argv("alpha"), plugin_argv("alpha", {"-r", "6"}),
                                                          {"alpha", "-r", "129"}}));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>(2, "alpha killed by signal(6)"));
    EXPECT_EQ(sandbox.output(), missed("alpha", 1) + "\nWill restart normal prog after 10 secs\n" +
                                    missed("alpha", 1) +
                                    "\nplugin failed 2 times, then clean bootchk, and try again\n");
    EXPECT_FALSE(sandbox.exists(kRecord));
}

struct BadValuesCase {
    const char* label;
    std::vector<Row> rows;
    std::vector<std::string> watched;  // rows that keep a watchdog
};

class BadValues : public ::testing::TestWithParam<BadValuesCase> {};

TEST_P(BadValues, AreIgnoredWithOneLineEachAndTheRowsRun) {
    const BadValuesCase& c = GetParam();
    Sandbox sandbox;
    install_rows(sandbox, c.rows);
    for (const std::string& name : c.watched) sandbox.set_plan(name, {"ping 200"});
    sandbox.start({});
    for (const Row& row : c.rows) ASSERT_TRUE(sandbox.wait_starts(row.name, 1)) << row.name << sandbox.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    std::string expected;
    for (const Row& row : c.rows) {
        const bool watched = std::find(c.watched.begin(), c.watched.end(), row.name) != c.watched.end();
        if (!watched) expected += "watchdog ignored for " + row.name + ": must be an integer from 1 to 86400\n";
        EXPECT_EQ(environment_of(sandbox, row.name),
                  watched ? watchdog_environment(1, sandbox.starts(row.name).at(0).pid) : "")
            << row.name;
        EXPECT_EQ(sandbox.starts(row.name).size(), 1u) << row.name;
    }
    EXPECT_EQ(sandbox.output(), expected);
    EXPECT_EQ(sandbox.exists(kSocket), !c.watched.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, BadValues,
    ::testing::Values(BadValuesCase{"OutOfRangeOrNotWhole", {{"a", "0"}, {"b", "86401"}, {"c", "2.5"}, {"d", "-1"}}, {}},
                      BadValuesCase{"NotANumberBesideAGoodOne",
                                    {{"a", "\"3\""}, {"b", "true"}, {"c", "null"}, {"good", "1"}},
                                    {"good"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Something other than the supervisor's own socket at the socket's name.
enum class Planted { kLinkToVictim, kRegularFile, kDirectory, kStaleSocket };

struct PlantedCase {
    const char* label;
    Planted planted;
    const char* what;
};

// Leaves a socket file at `host_path` with nobody bound to it any more, as a
// supervisor that ended without removing it does. The bind runs in a child
// inside the directory, since the host path may be too long for a socket
// address.
void plant_stale_socket(const std::string& host_path) {
    const std::string dir = host_path.substr(0, host_path.rfind('/'));
    const std::string base = host_path.substr(host_path.rfind('/') + 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", base.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const bool made = ::chdir(dir.c_str()) == 0 && fd >= 0 &&
                          ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::_exit(made ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class PlantedAtTheSocket : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedAtTheSocket, IsNeverFollowedAndTheProgramsRun) {
    const Planted planted = GetParam().planted;
    record_fault(std::string("at the watchdog socket's name: ") + GetParam().what,
                 planted == Planted::kStaleSocket
                     ? "replaced by a live socket; the program's pings count"
                     : "left as it is, nothing outside written; one message, and the programs run unwatched");
    Sandbox sandbox;
    install_rows(sandbox, {{"alpha", "1"}});
    plant_victims(sandbox, "{}");
    sandbox.write_file(std::string(kRunDir) + "/keep", "");
    const std::string host_socket = sandbox.host(kSocket);
    switch (planted) {
        case Planted::kLinkToVictim:
            std::filesystem::create_symlink(kVictim, host_socket);
            break;
        case Planted::kRegularFile:
            sandbox.write_file(kSocket, "planted\n");
            break;
        case Planted::kDirectory:
            std::filesystem::create_directory(host_socket);
            break;
        case Planted::kStaleSocket:
            plant_stale_socket(host_socket);
            break;
    }
    const auto victims_before = snapshot(sandbox.host(kVictims));
    sandbox.set_plan("alpha", {planted == Planted::kStaleSocket ? "ping 200" : "block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    EXPECT_EQ(snapshot(sandbox.host(kVictims)), victims_before);
    EXPECT_EQ(sandbox.starts("alpha").size(), 1u);
    if (planted == Planted::kStaleSocket) {
        // Replaced by a live one, which alpha pings.
        EXPECT_EQ(sandbox.output(), "");
        EXPECT_TRUE(is_socket(sandbox, kSocket));
        EXPECT_EQ(environment_of(sandbox, "alpha"), watchdog_environment(1, sandbox.starts("alpha").at(0).pid));
        return;
    }
    // Left in place; the programs run unwatched.
    // EADDRINUSE in the C library's words: glibc's and uClibc-ng's, or musl's.
    const std::string head = std::string("watchdog off, cannot make ") + kSocket + ": ";
    EXPECT_TRUE(sandbox.output() == head + "Address already in use\n" || sandbox.output() == head + "Address in use\n")
        << sandbox.output();
    EXPECT_EQ(environment_of(sandbox, "alpha"), "");
    EXPECT_FALSE(is_socket(sandbox, kSocket));
    if (planted == Planted::kRegularFile) {
        EXPECT_EQ(sandbox.read_file(kSocket), "planted\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Watchdog, PlantedAtTheSocket,
                         ::testing::Values(PlantedCase{"LinkToVictim", Planted::kLinkToVictim,
                                                       "a symbolic link to a file outside"},
                                           PlantedCase{"RegularFile", Planted::kRegularFile, "a regular file"},
                                           PlantedCase{"Directory", Planted::kDirectory, "a directory"},
                                           PlantedCase{"StaleSocket", Planted::kStaleSocket,
                                                       "the socket of an earlier run"}),
                         [](const auto& info) { return std::string(info.param.label); });

// An engine that uses libsystemd's sd_watchdog_enabled() and sd_notify(),
// unchanged (this machine's build only: the device has no libsystemd).
TEST(Watchdog, EngineWrittenForSystemdIsKeptAliveWhilePingingAndAbortedWhenItStops) {
    const std::string engine_binary = KESTAL_E2E_SD_ENGINE;
    if (engine_binary.empty()) GTEST_SKIP() << "built without libsystemd";
    Sandbox sandbox;
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", watch_config({{"engine", "1"}}));
    sandbox.write_file(std::string(kProgDir) + "/engine", slurp(engine_binary), 0755);
    sandbox.write_file(std::string(kFakeDir) + "/.keep", "");
    sandbox.start({});

    ASSERT_TRUE(wait_until([&] {
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.host(kFakeDir))) {
            if (entry.path().filename().string().rfind("engine.started.", 0) == 0) return true;
        }
        return false;
    })) << sandbox.output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(sandbox.output(), "");

    sandbox.write_file(std::string(kFakeDir) + "/engine.hang", "");
    const double hung = wall_seconds();
    const double aborted = seen_at(sandbox, missed("engine", 1));
    EXPECT_LE(aborted - hung, 3.0);
    ASSERT_TRUE(wait_until([&] { return !exit_lines(sandbox).empty(); }));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>{"engine killed by signal(6)"});
}

}  // namespace
}  // namespace kestal_e2e
