// SPDX-License-Identifier: MIT
// The run directory emptied or removed under a running supervisor (on
// OpenWrt, rm -rf /tmp/.uci/* drops UCI's uncommitted changes): its run
// file, state file and notify socket come back, at once where the loop
// polls and at the next ending otherwise; a second instance is refused all
// the while; a watched program is not charged for pings the missing socket
// lost. Also a file or a link planted at the run file's name, and a restore
// that cannot be done.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kStateFile[] = "/tmp/.uci/kestal-supervisor.state";
constexpr char kSocket[] = "/tmp/.uci/kestal-supervisor.notify";
const std::string kSecondRefused = std::string("already in use for ") + kRunFile +
                                   "\nprocess(" + kSupervisorPath + ") already run\n";

enum class Mode { kPlain, kIndependent, kWatched };
enum class Removal { kContents, kDirectory };

struct RemovalCase {
    const char* label;
    Mode mode;
    Removal removal;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.label; }

// alpha ends on the test's word; beta, in the watched mode, pings every
// second with a watchdog of 3 s.
void install_mode(const Sandbox& sandbox, Mode mode) {
    sandbox.install_supervisor();
    std::string rows = R"({"base":"alpha"})";
    if (mode == Mode::kWatched) rows += R"(,{"base":"beta","watchdog":3})";
    const std::string extra = mode == Mode::kIndependent ? R"(,"independent_restarts":true)" : "";
    sandbox.write_file(std::string(kProgDir) + "/config", "{\"__watch\":{\"processes\":[" + rows + "]" + extra + "}}");
    sandbox.install_fake(std::string(kProgDir) + "/alpha");
    if (mode == Mode::kWatched) sandbox.install_fake(std::string(kProgDir) + "/beta");
    sandbox.set_plan("beta", {"ping 1000"});
}

// The plain mode sleeps before a restart: through the shim where it can be
// preloaded, for real otherwise. The other modes wait on their own timers.
Sandbox::Command command_for(Mode mode) {
    Sandbox::Command command;
    command.sleep_shim = mode == Mode::kPlain && Sandbox::shims_usable();
    return command;
}

// What `rm -rf /tmp/.uci/*` or `rm -rf /tmp/.uci` does, from outside. The
// directory is moved away before it is emptied: a supervisor that puts its
// files back as they go would keep an rm from removing the directory.
void remove_run_dir(const Sandbox& sandbox, Removal removal) {
    const std::string dir = sandbox.host(kRunDir);
    if (removal == Removal::kDirectory) {
        const std::string gone = sandbox.host("/tmp/.uci-gone");
        fs::rename(dir, gone);
        fs::remove_all(gone);
        return;
    }
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

bool holds_lines(const Sandbox& sandbox, const std::vector<std::string>& lines) {
    const auto text = sandbox.read_file(kRunFile);
    return text && text->rfind(std::string(kProgDir) + "\n", 0) == 0 && exit_lines_of(*text) == lines;
}

// The supervisor holds a lock on the file at the run file's name.
bool run_file_locked(Sandbox& sandbox) {
    struct stat st {};
    if (::lstat(sandbox.host(kRunFile).c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const std::string pid = " " + std::to_string(sandbox.main_host_pid()) + " ";
    for (const auto& line : lines_of(slurp("/proc/locks"))) {
        if (line.find("FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
            line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

ExecResult run_status(Sandbox& sandbox) {
    Sandbox::Command status;
    status.file = status.argv0 = kStatusPath;
    return sandbox.exec(status);
}

class RunDirRemoved : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RunDirRemoved, FilesComeBackWithTheirLinesAndNoSecondInstanceGetsIn) {
    record_fault(std::string("the run directory's files removed while the supervisor runs (") + GetParam().label + ")",
                 "the run file comes back with its lines and its lock, the state file and the notify socket too "
                 "(at once where the loop polls, at the next ending otherwise); a second supervisor is refused; "
                 "no ping is charged; kestal-status finds it running");
    const RemovalCase& c = GetParam();
    const bool polls = c.mode != Mode::kPlain;
    Sandbox sandbox;
    install_mode(sandbox, c.mode);
    sandbox.set_plan("alpha", {"exit 3", "waitfor /tmp/fake/go exit 4", "block"});
    sandbox.install_status();
    sandbox.start(command_for(c.mode));
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    ASSERT_TRUE(holds_lines(sandbox, {"alpha exited normally with code(3)"})) << sandbox.output();

    remove_run_dir(sandbox, c.removal);
    if (polls) {
        // Noticed at once: within a few seconds, with the lines so far.
        EXPECT_TRUE(wait_until([&] { return holds_lines(sandbox, {"alpha exited normally with code(3)"}); },
                               std::chrono::seconds(5)))
            << sandbox.read_file(kRunFile).value_or("(none)");
        EXPECT_TRUE(wait_until([&] { return sandbox.exists(kStateFile); }, std::chrono::seconds(5)));
        EXPECT_TRUE(run_file_locked(sandbox));
    }
    if (c.mode == Mode::kWatched) {
        EXPECT_TRUE(wait_until([&] { return sandbox.exists(kSocket); }, std::chrono::seconds(5)));
    }

    // A second supervisor, with the run file present or not, ends at once
    // and leaves the first one's programs alone.
    const ExecResult second = sandbox.exec({}, std::chrono::seconds(20));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, kSecondRefused);
    EXPECT_EQ(sandbox.starts("alpha").size(), 2u);
    EXPECT_TRUE(sandbox.alive(sandbox.starts("alpha").at(1).pid));
    EXPECT_TRUE(sandbox.terms("alpha").empty());

    if (c.mode == Mode::kWatched) {
        // Over several intervals the pinging program is never charged.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        EXPECT_EQ(sandbox.output().find("missed its watchdog"), std::string::npos) << sandbox.output();
        EXPECT_EQ(sandbox.starts("beta").size(), 1u);
    }

    // The next ending's line lands in the restored file (in the plain mode,
    // that ending is when the files come back).
    sandbox.write_file("/tmp/fake/go", "");
    EXPECT_TRUE(wait_until([&] {
        return holds_lines(sandbox, {"alpha exited normally with code(3)", "alpha exited normally with code(4)"});
    })) << sandbox.read_file(kRunFile).value_or("(none)");
    EXPECT_TRUE(wait_until([&] { return sandbox.exists(kStateFile); }));
    EXPECT_TRUE(run_file_locked(sandbox));
    const ExecResult status = run_status(sandbox);
    EXPECT_LE(status.status, 1) << "0 or 1: the supervisor runs\n" << status.output;
    EXPECT_NE(status.output.find("kestal-supervisor: running, pid " + std::to_string(sandbox.main_pid())),
              std::string::npos)
        << status.output;
    EXPECT_EQ(sandbox.output().find("cannot restore"), std::string::npos) << sandbox.output();
    EXPECT_TRUE(sandbox.running());
}

INSTANTIATE_TEST_SUITE_P(
    RunDir, RunDirRemoved,
    ::testing::Values(RemovalCase{"PlainEmptied", Mode::kPlain, Removal::kContents},
                      RemovalCase{"PlainRemoved", Mode::kPlain, Removal::kDirectory},
                      RemovalCase{"IndependentEmptied", Mode::kIndependent, Removal::kContents},
                      RemovalCase{"IndependentRemoved", Mode::kIndependent, Removal::kDirectory},
                      RemovalCase{"WatchedEmptied", Mode::kWatched, Removal::kContents}),
    [](const auto& info) { return std::string(info.param.label); });

// After the rm, something is renamed onto the run file's name (a plain
// file, a link to a file elsewhere): it is replaced, its content is not
// kept, and nothing is written through it.
TEST(RunDirRemoved, WhatIsPlantedAtTheRunFilesNameIsReplacedNotFollowed) {
    record_fault("after the run directory is emptied, a file or a link is planted at the run file's name",
                 "it is replaced by the restored run file, never followed or written through");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        Sandbox sandbox;
        install_mode(sandbox, Mode::kIndependent);
        sandbox.set_plan("alpha", {"exit 3", "waitfor /tmp/fake/go exit 4", "block"});
        plant_victims(sandbox, "{}");
        const auto victims = snapshot(sandbox.host(kVictims));
        sandbox.start({});
        ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();

        remove_run_dir(sandbox, Removal::kContents);
        const std::string planted = sandbox.host("/tmp/.uci/planted");
        if (link) {
            fs::create_symlink(kVictim, planted);
        } else {
            sandbox.write_file("/tmp/.uci/planted", "planted\n");
        }
        struct stat planted_st {};
        ASSERT_EQ(::lstat(planted.c_str(), &planted_st), 0);
        fs::rename(planted, sandbox.host(kRunFile));

        EXPECT_TRUE(wait_until([&] { return holds_lines(sandbox, {"alpha exited normally with code(3)"}); },
                               std::chrono::seconds(5)))
            << sandbox.read_file(kRunFile).value_or("(none)");
        struct stat st {};
        ASSERT_EQ(::lstat(sandbox.host(kRunFile).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(st.st_ino, planted_st.st_ino);
        sandbox.write_file("/tmp/fake/go", "");
        EXPECT_TRUE(wait_until([&] {
            return holds_lines(sandbox, {"alpha exited normally with code(3)", "alpha exited normally with code(4)"});
        })) << sandbox.read_file(kRunFile).value_or("(none)");
        EXPECT_TRUE(run_file_locked(sandbox));
        EXPECT_EQ(snapshot(sandbox.host(kVictims)), victims);
        EXPECT_EQ(sandbox.output().find("cannot restore"), std::string::npos) << sandbox.output();
    }
}

// A directory at the run file's name cannot be renamed over: said once,
// the lines go on to the old file meanwhile, and once the directory is gone
// the next ending brings the file back with all of them.
TEST(RunDirRemoved, ARestoreThatFailsIsSaidOnceAndTriedAgain) {
    Sandbox sandbox;
    install_mode(sandbox, Mode::kPlain);
    sandbox.set_plan("alpha", {"exit 3", "waitfor /tmp/fake/go1 exit 4", "waitfor /tmp/fake/go2 exit 5",
                               "waitfor /tmp/fake/go3 exit 6", "block"});
    sandbox.start(command_for(Mode::kPlain));
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();

    remove_run_dir(sandbox, Removal::kContents);
    fs::create_directory(sandbox.host(kRunFile));
    const std::string said = std::string("cannot restore ") + kRunFile + ": Is a directory\n";
    sandbox.write_file("/tmp/fake/go1", "");
    ASSERT_TRUE(sandbox.wait_starts("alpha", 3)) << sandbox.output();
    sandbox.write_file("/tmp/fake/go2", "");
    ASSERT_TRUE(sandbox.wait_starts("alpha", 4)) << sandbox.output();
    EXPECT_TRUE(sandbox.wait_output(said)) << sandbox.output();
    const std::string output = sandbox.output();
    EXPECT_EQ(output.find(said), output.rfind(said)) << "said more than once:\n" << output;

    fs::remove(sandbox.host(kRunFile));
    sandbox.write_file("/tmp/fake/go3", "");
    EXPECT_TRUE(wait_until([&] {
        return holds_lines(sandbox, {"alpha exited normally with code(3)", "alpha exited normally with code(4)",
                                     "alpha exited normally with code(5)", "alpha exited normally with code(6)"});
    })) << sandbox.read_file(kRunFile).value_or("(none)");
    EXPECT_TRUE(run_file_locked(sandbox));
}

}  // namespace
}  // namespace kestal_e2e
