// SPDX-License-Identifier: MIT
// Start-up of the real supervisor: program directory and run file from
// argv[0], the debug flag, the run directory, the configuration, the single
// instance lock and inherited descriptors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

namespace fs = std::filesystem;

// The first of the two lines a refused second instance prints. It names the run file, which
// follows from the file name alone, so both install directories expect the same text; the test
// adds the line with the refused binary's path.
const std::string kRefusedByLock = "already in use for /tmp/.uci/kestal-supervisor.run\n";

// ---------------------------------------------------------------------------

struct Invocation {
    const char* label;
    const char* installed_as;  // where the supervisor binary lies
    // What the process sees as argv[0]. The file to execute is given apart from it, so a bare
    // "kestal-supervisor" needs no PATH search.
    const char* argv0;
    const char* cwd;
    // Expected run file: the last component of argv0 plus ".run" under /tmp/.uci, so
    // /opt/kestal/watchdog gives /tmp/.uci/watchdog.run.
    const char* run_file;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type. It makes a failure show the label instead of the struct's bytes.
void PrintTo(const Invocation& c, std::ostream* os) { *os << c.label; }

class ProgramDirectory : public ::testing::TestWithParam<Invocation> {};

TEST_P(ProgramDirectory, RunFileAndConfigurationFollowArgv0) {
    const Invocation& c = GetParam();
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.install_supervisor(c.installed_as);
    // Must hold before the start: otherwise the directory check at the end would pass even if the
    // supervisor had created nothing.
    ASSERT_FALSE(sandbox.exists(kRunDir));

    Sandbox::Command command;
    command.file = c.installed_as;
    command.argv0 = c.argv0;
    command.cwd = c.cwd;
    sandbox.start(command);

    // "alpha" is named only by the configuration in /opt/kestal and is
    // started by its relative name from there.
    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    EXPECT_EQ(argvs(sandbox, "alpha"), std::vector<Argv>{{"alpha"}});
    EXPECT_TRUE(fs::is_directory(sandbox.host(kRunDir)));
    // The program directory is recorded as an absolute path even when argv[0] is
    // "./kestal-supervisor" or has no directory. Comparing the whole content also shows that no
    // exit line has been added.
    EXPECT_EQ(sandbox.read_file(c.run_file), "/opt/kestal\n");
    EXPECT_EQ(sandbox.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Argv0, ProgramDirectory,
    ::testing::Values(
        Invocation{"AbsolutePathFromRoot", kSupervisorPath, kSupervisorPath, "/", kRunFile},
        Invocation{"RelativePathFromRoot", kSupervisorPath, "opt/kestal/kestal-supervisor", "/", kRunFile},
        Invocation{"BareNameInsideTheDirectory", kSupervisorPath, "kestal-supervisor", "/opt/kestal", kRunFile},
        Invocation{"DotSlashInsideTheDirectory", kSupervisorPath, "./kestal-supervisor", "/opt/kestal", kRunFile},
        Invocation{"AnotherFileName", "/opt/kestal/watchdog", "/opt/kestal/watchdog", "/",
                   "/tmp/.uci/watchdog.run"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

struct DebugCase {
    const char* label;
    std::vector<std::string> args;
    Argv child_argv;
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.label; }

class DebugFlag : public ::testing::TestWithParam<DebugCase> {};

// What counts is that an argument is there, not what it says. The child's argv is compared whole,
// so two arguments must still give a single "-d" and neither "-x" nor "y" may reach the child.
TEST_P(DebugFlag, AnyArgumentIsPassedOnAsDashD) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    Sandbox::Command command;
    command.args = GetParam().args;
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    EXPECT_EQ(argvs(sandbox, "alpha"), std::vector<Argv>{GetParam().child_argv});
}

// The empty string and "0" would slip through if the supervisor tested the argument's value
// instead of the argument count: {""} must give alpha "-d", and only {} gives alpha alone.
INSTANTIATE_TEST_SUITE_P(Arguments, DebugFlag,
                         ::testing::Values(DebugCase{"None", {}, {"alpha"}},
                                           DebugCase{"Empty", {""}, {"alpha", "-d"}},
                                           DebugCase{"Zero", {"0"}, {"alpha", "-d"}},
                                           DebugCase{"Several", {"-x", "y"}, {"alpha", "-d"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

// Whatever stops start-up, the supervisor ends with status 0, starts nothing
// and says why.
struct StartupFailure {
    const char* label;
    // Runs after install_programs and before the start, so it can remove or overwrite the
    // configuration that a working start-up would use.
    std::function<void(const Sandbox&)> setup;
    std::function<void(const Sandbox&, const std::string& output)> check;
    Sandbox::Command command = {};
};

void PrintTo(const StartupFailure& c, std::ostream* os) { *os << c.label; }

class FailedStartup : public ::testing::TestWithParam<StartupFailure> {};

TEST_P(FailedStartup, EndsWithStatusZeroAndStartsNothing) {
    const StartupFailure& c = GetParam();
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    c.setup(sandbox);
    sandbox.start(c.command);

    // Waiting for the exit comes first: only then are the output and the list of starts final, and
    // an empty list proves that alpha was never started rather than not started yet.
    EXPECT_EQ(sandbox.wait_exit(), 0);
    c.check(sandbox, sandbox.output());
    EXPECT_TRUE(sandbox.starts("alpha").empty());
}

// Creates the directory as the user running the tests, which is also the supervisor's user. The
// ownership check therefore passes, and the cases that use this get as far as the run file.
void make_run_dir(const Sandbox& sandbox) { fs::create_directory(sandbox.host(kRunDir)); }

// Anyone can create names in /tmp: whatever is planted at the run directory
// or the run file, start-up refuses with exactly this output and no file
// outside (the victims) changes.
struct StartupPlant {
    const char* label;
    const char* fault;
    std::function<void(const Sandbox&)> plant;
    std::string output;
    // Does nothing by default, because the test calls it for each case and calling an empty
    // std::function would throw.
    std::function<void(const Sandbox&)> check = [](const Sandbox&) {};
};

void PrintTo(const StartupPlant& c, std::ostream* os) { *os << c.label; }

class PlantedAtStartUp : public ::testing::TestWithParam<StartupPlant> {};

TEST_P(PlantedAtStartUp, StartUpRefusesAndNothingOutsideIsTouched) {
    const StartupPlant& c = GetParam();
    // Only the first line of the expected output goes into the record. Where the output has no
    // newline, as with the mkdir error, find returns npos and substr takes the whole text.
    record_fault(c.fault, "start-up refuses with \"" + c.output.substr(0, c.output.find('\n')) +
                              "\", status 0, nothing started; the files outside are unchanged");
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    // The victims have to exist before the plant runs, since a hard link can only be made to an
    // existing file.
    plant_victims(sandbox, R"({"version":"4.9.08.2","sigdata":1})");
    c.plant(sandbox);
    // Taken after the plant, so that what the plant itself does to a victim, such as raising its
    // link count, is not put down to the supervisor.
    const auto before = snapshot(sandbox.host(kVictims));
    sandbox.start({});

    EXPECT_EQ(sandbox.wait_exit(), 0);
    EXPECT_EQ(sandbox.output(), c.output);
    EXPECT_TRUE(sandbox.starts("alpha").empty());
    EXPECT_EQ(snapshot(sandbox.host(kVictims)), before);
    c.check(sandbox);
}

const std::string kRefusedLink = "refusing run directory /tmp/.uci/: it is a symbolic link\n";
// Shared by the four cases with something planted at the run file's path. The second line is the
// one a second instance prints too, so here "already run" does not mean that another supervisor
// exists.
const std::string kOpenFailed =
    "failed to open /tmp/.uci/kestal-supervisor.run\nprocess(/opt/kestal/kestal-supervisor) already run\n";

// The sandbox keeps this process's user.
std::string refused_owner(unsigned owner) {
    // With the tests run by uid 0, refused_owner(12345) gives "owned by uid 12345, not by uid 0"
    // after the directory's name.
    return "refusing run directory /tmp/.uci/: owned by uid " + std::to_string(owner) + ", not by uid " +
           std::to_string(::geteuid()) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    RunDirectoryAndRunFile, PlantedAtStartUp,
    ::testing::Values(
        StartupPlant{"RunDirectoryPlainFile", "a plain file at /tmp/.uci",
                     [](const Sandbox& s) { s.write_file(kRunDir, "not a directory"); },
                     "mkdir (/tmp/.uci/) error: File exists",
                     [](const Sandbox& s) { EXPECT_EQ(s.read_file(kRunDir), "not a directory"); }},
        StartupPlant{"RunDirectorySymlink",
                     "/tmp/.uci is a symbolic link to a directory outside that holds a file of the run file's name",
                     [](const Sandbox& s) { fs::create_directory_symlink(kVictims, s.host(kRunDir)); }, kRefusedLink},
        StartupPlant{"RunDirectoryDanglingSymlink", "/tmp/.uci is a symbolic link to a directory that does not exist",
                     [](const Sandbox& s) { fs::create_directory_symlink("/tmp/elsewhere", s.host(kRunDir)); },
                     kRefusedLink, [](const Sandbox& s) { EXPECT_FALSE(s.exists("/tmp/elsewhere")); }},
        StartupPlant{"RunDirectoryOfAnotherUser", "/tmp/.uci owned by another uid",
                     [](const Sandbox& s) {
                         make_run_dir(s);
                         // Giving a directory to another uid takes root's privilege, so this case
                         // depends on the user who runs the tests.
                         ASSERT_EQ(::chown(s.host(kRunDir).c_str(), 12345, 12345), 0);
                         // A supervisor that missed the wrong owner would go on to this name and
                         // meet a link to a victim.
                         fs::create_symlink(kVictim, s.host(kRunFile));
                     },
                     refused_owner(12345)},
        StartupPlant{"RunFileSymlinkToAVictim", "a symbolic link at the run file's path, to a file outside",
                     [](const Sandbox& s) {
                         make_run_dir(s);
                         // The link's text is a path inside the sandbox, because the supervisor is
                         // the one to resolve it. Only the place where the link is created goes
                         // through host().
                         fs::create_symlink(kVictim, s.host(kRunFile));
                     },
                     kOpenFailed},
        StartupPlant{"RunFileHardLinkToAVictim", "a hard link at the run file's path, to a file outside",
                     [](const Sandbox& s) {
                         make_run_dir(s);
                         // Both names go through host() because this process makes the link. The
                         // result is a regular file and no symbolic link, so refusing to follow
                         // links would not be enough to protect the victim.
                         fs::create_hard_link(s.host(kVictim), s.host(kRunFile));
                     },
                     kOpenFailed},
        StartupPlant{"RunFileFifo", "a FIFO at the run file's path",
                     [](const Sandbox& s) {
                         make_run_dir(s);
                         // Opening a FIFO for reading or writing alone normally blocks until the
                         // other end is opened, and nobody opens it here. The wait for the exit
                         // thus also shows that start-up does not hang.
                         ASSERT_EQ(::mkfifo(s.host(kRunFile).c_str(), 0644), 0);
                     },
                     kOpenFailed, [](const Sandbox& s) { EXPECT_TRUE(fs::is_fifo(s.host(kRunFile))); }},
        StartupPlant{"RunFileDirectory", "a directory at the run file's path",
                     [](const Sandbox& s) { fs::create_directories(s.host(kRunFile)); }, kOpenFailed,
                     [](const Sandbox& s) { EXPECT_TRUE(fs::is_directory(s.host(kRunFile))); }}),
    [](const auto& info) { return std::string(info.param.label); });

// The missing run file shows the order of start-up: a configuration that cannot be used ends it
// before the run file is created.
const auto kConfigFails = [](const Sandbox& s, const std::string& out) {
    EXPECT_EQ(out, "failed to init daemon\n");
    EXPECT_FALSE(s.exists(kRunFile));
};

// The lambda holds its own copy of the text, since it runs long after the argument passed here is
// gone.
std::function<void(const Sandbox&)> config_text(const std::string& text) {
    return [text](const Sandbox& s) { s.write_file("/opt/kestal/config", text); };
}

Sandbox::Command bare_name_from_root() {
    Sandbox::Command command;
    command.argv0 = "kestal-supervisor";
    return command;
}

// The cases go from no file, through text that is not complete JSON (empty, white space, cut off
// after a key), to valid JSON whose entry has no string as its base. All of them end with the same
// message.
INSTANTIATE_TEST_SUITE_P(
    Configuration, FailedStartup,
    ::testing::Values(
        StartupFailure{"Missing", [](const Sandbox& s) { fs::remove(s.host("/opt/kestal/config")); }, kConfigFails},
        StartupFailure{"Empty", config_text(""), kConfigFails},
        StartupFailure{"OnlyWhiteSpace", config_text(" \n\t\n"), kConfigFails},
        StartupFailure{"NotJson", config_text("{\"__watch\":"), kConfigFails},
        StartupFailure{"EntryWithoutBase", config_text(R"({"__watch":{"processes":[{"name":"alpha"}]}})"),
                       kConfigFails},
        StartupFailure{"BaseNotAString", config_text(R"({"__watch":{"processes":[{"base":7}]}})"), kConfigFails},
        // No directory in argv[0]: the configuration is looked for in the
        // directory the supervisor was started from, not where the binary is.
        StartupFailure{"BesideTheBinaryOnly", [](const Sandbox&) {}, kConfigFails, bare_name_from_root()}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

TEST(RunFile, StaleFileOfAnEndedInstanceIsTakenOver) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    make_run_dir(sandbox);
    // Looks like the file of an ended run, with its directory and one exit line, but nobody holds
    // its lock. The exact comparison at the end shows that the old content is replaced, not
    // appended to.
    sandbox.write_file(kRunFile, "/elsewhere\nMon Jan  1 00:00:00 2024: alpha exited normally with code(3)\n");
    sandbox.start({});

    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    EXPECT_EQ(sandbox.read_file(kRunFile), "/opt/kestal\n");
}

struct SecondInstance {
    const char* label;
    const char* installed_as;
};

void PrintTo(const SecondInstance& c, std::ostream* os) { *os << c.label; }

class SingleInstance : public ::testing::TestWithParam<SecondInstance> {};

TEST_P(SingleInstance, SecondInstanceIsRefusedAndLeavesTheRunFileAlone) {
    const char* second = GetParam().installed_as;
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.set_plan("alpha", {"exit 3"});
    sandbox.install_supervisor(second);
    // The second instance gets a usable configuration beside its binary. Without one, the /data
    // case could end with "failed to init daemon" and never reach the lock.
    sandbox.write_file(fs::path(second).parent_path().string() + "/config", config_for({"alpha"}));
    Sandbox::Command first;
    first.sleep_shim = Sandbox::shims_usable();
    sandbox.start(first);

    // The first instance has written an exit line and, with the sleep shim,
    // restarted alpha; without it, it sleeps the ten seconds before that.
    if (first.sleep_shim) {
        // A second start implies that the first ending has been dealt with, so the exit line is
        // already in the run file.
        ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    } else {
        ASSERT_TRUE(wait_until([&] { return sandbox.read_file(kRunFile).value_or("").find("code(3)") != std::string::npos; }))
            << sandbox.output();
    }
    // The state to compare with after the refusal: two starts of alpha with the sleep shim, one
    // without it, where the supervisor is still in its ten-second delay.
    const std::size_t alpha_starts = sandbox.starts("alpha").size();
    const auto run_file = sandbox.read_file(kRunFile);
    ASSERT_EQ(exit_lines(sandbox), std::vector<std::string>{"alpha exited normally with code(3)"});

    Sandbox::Command command;
    command.file = second;
    command.argv0 = second;
    const ExecResult result = sandbox.exec(command);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kRefusedByLock + "process(" + second + ") already run\n");
    EXPECT_EQ(sandbox.read_file(kRunFile), run_file);
    EXPECT_TRUE(sandbox.running());
    EXPECT_EQ(sandbox.starts("alpha").size(), alpha_starts);
}

// Both binaries have the same file name and so share one run file. The second case shows that the
// lock goes by that name and not by the program directory.
INSTANTIATE_TEST_SUITE_P(SameFileName, SingleInstance,
                         ::testing::Values(SecondInstance{"SameDirectory", kSupervisorPath},
                                           SecondInstance{"OtherDirectory", "/data/kestal-supervisor"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

TEST(Descriptors, InheritedOnesAreClosedAndChildrenGetOnlyTheStandardThree) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    Sandbox::Command command;
    command.prelude = "exec 5</etc/passwd 7>/tmp/inherited";
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 1) && sandbox.wait_starts("beta", 1)) << sandbox.output();
    pid_t supervisor = -1;
    ASSERT_TRUE(wait_until([&] { return (supervisor = sandbox.host_pid(sandbox.main_pid())) > 0; }));

    // Beyond 0, 1 and 2 the supervisor holds only its run file and the
    // socket named after it.
    const std::map<int, std::string> fds = open_fds(supervisor);
    const std::string name_lock = run_name_lock_socket(supervisor);
    EXPECT_NE(name_lock, "");
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) {
        numbers.push_back(fd);
        if (fd > 2) {
            EXPECT_TRUE(target == kRunFile || target == name_lock) << "descriptor " << fd << ": " << target;
        }
    }
    ASSERT_EQ(numbers.size(), 5u);
    EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 3), (std::vector<int>{0, 1, 2}));

    for (const char* name : {"alpha", "beta"}) {
        EXPECT_EQ(sandbox.starts(name).at(0).fds, (std::vector<int>{0, 1, 2})) << name;
    }
}

}  // namespace
}  // namespace kestal_e2e
