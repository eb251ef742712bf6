// SPDX-License-Identifier: MIT
// The state file, as the supervisor keeps it: what it says during a restart
// delay and after it, in plugin trials, while watchdogs ping; that it is
// readable by all and never written through a link planted at its name or
// at its temporary name.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

constexpr char kStateFile[] = "/tmp/.uci/kestal-supervisor.state";
// The new state is written under this name and then renamed over the state file, so once a write
// is over, nothing may be left here.
constexpr char kStateTemp[] = "/tmp/.uci/kestal-supervisor.state.new";

// A missing, empty or half-readable file gives a null Json, so callers test it before use. The
// Json owns the tree: pointers from member() and program() die with it.
Json read_state(const Sandbox& sandbox) {
    return Json(cJSON_Parse(sandbox.read_file(kStateFile).value_or("").c_str()));
}

// Waits until the state file says `condition`, and returns it.
Json wait_state(const Sandbox& sandbox, const std::function<bool(const cJSON*)>& condition) {
    // When the wait runs out, the last state read is returned, null or not meeting the condition.
    // Callers therefore check for null and then check the fields themselves.
    Json state;
    wait_until([&] {
        state = read_state(sandbox);
        return state && condition(state.get());
    });
    return state;
}

TEST(StateFile, SaysWhatTheSupervisorDoesThroughARestartDelay) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha", "beta"});
    // alpha ends only once beta's first start is on record, so the state written during alpha's
    // delay must already show beta running.
    sandbox.set_plan("alpha", {"waitfor /tmp/fake/beta.start1 exit 5"});
    sandbox.start({});

    // alpha has ended: the supervisor sleeps 10 s before its restart.
    Json state = wait_state(sandbox, [](const cJSON* s) { return member(s, "sleeping_for") != nullptr; });
    ASSERT_TRUE(state) << sandbox.output();
    EXPECT_EQ(number(state.get(), "version"), 1);
    EXPECT_EQ(number(state.get(), "pid"), sandbox.main_pid());
    EXPECT_EQ(number(state.get(), "pass"), 1);
    EXPECT_EQ(text(state.get(), "mode"), "normal");
    EXPECT_EQ(number(state.get(), "pass_code"), 0);
    EXPECT_FALSE(cJSON_IsTrue(member(state.get(), "debug")));
    EXPECT_EQ(number(state.get(), "segv_restarts"), 0);
    // An ordinary exit leaves the SIGSEGV back-off alone: no such restart is counted and the next
    // one would still wait 60 s.
    EXPECT_EQ(number(state.get(), "next_segv_backoff"), 60);
    EXPECT_EQ(member(state.get(), "plugin_fallback"), nullptr);
    EXPECT_EQ(text(state.get(), "sleeping_for"), "alpha");
    EXPECT_LE(number(state.get(), "started"), number(state.get(), "written"));
    EXPECT_LE(number(state.get(), "started_mono"), number(state.get(), "written_mono"));

    const cJSON* alpha = program(state.get(), 0);
    EXPECT_EQ(text(alpha, "name"), "alpha");
    EXPECT_EQ(text(alpha, "path"), "alpha");
    EXPECT_EQ(number(alpha, "endings"), 1);
    EXPECT_EQ(number(alpha, "pid"), 0);
    EXPECT_EQ(number(member(alpha, "last_ending"), "exit_code"), 5);
    EXPECT_EQ(text(member(alpha, "last_ending"), "line"), lines_of(sandbox.read_file(kRunFile).value_or("")).at(1));
    // Due 10 s after the ending, on both clocks.
    EXPECT_NEAR(number(alpha, "restart_due_mono") - number(state.get(), "written_mono"), 10.0, 0.5);
    EXPECT_NEAR(number(alpha, "restart_due") - number(state.get(), "written"), 10.0, 1.0);
    const cJSON* beta = program(state.get(), 1);
    EXPECT_EQ(number(beta, "pid"), sandbox.starts("beta").at(0).pid);
    EXPECT_EQ(number(beta, "endings"), 0);
    // What does not apply is left out of the object altogether, not written as null or 0, so these
    // checks are for absence.
    EXPECT_EQ(member(beta, "last_ending"), nullptr);
    EXPECT_EQ(member(beta, "restart_due"), nullptr);
    EXPECT_EQ(member(beta, "watchdog"), nullptr);

    // Readable by all, and no temporary file left beside it.
    struct stat st {};
    // lstat does not follow links, so the type and mode are those of the name itself and a link to
    // a regular file would fail.
    ASSERT_EQ(::lstat(sandbox.host(kStateFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(sandbox.exists(kStateTemp));

    // Restarted with "-r 5": up again, the sleep over.
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2));
    // alpha can record its start before the supervisor has rewritten the file, so the test waits
    // for a nonzero pid instead of reading at once.
    state = wait_state(sandbox, [](const cJSON* s) { return number(program(s, 0), "pid") > 0; });
    ASSERT_TRUE(state);
    // Assigning the new state freed the old tree, and alpha and beta with it. alpha is looked up
    // again; beta must not be used from here on.
    alpha = program(state.get(), 0);
    EXPECT_EQ(number(alpha, "pid"), sandbox.starts("alpha").at(1).pid);
    EXPECT_EQ(number(alpha, "restart_code"), 5);
    EXPECT_EQ(member(alpha, "restart_due"), nullptr);
    EXPECT_EQ(member(state.get(), "sleeping_for"), nullptr);
    EXPECT_EQ(number(alpha, "endings"), 1);
}

TEST(StateFile, CountsAPluginTrialAndTheFallback) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.write_file(std::string(kProgDir) + "/config",
                       R"({"__watch":{"processes":[{"base":"alpha"}],"plugin_fallback":{"failures":2}}})");
    sandbox.install_fake("/data/alpha");
    sandbox.write_file("/data/.bootchk", R"({"version":"4.9.08.2","plugindata":1})");
    // With failures set to 2, the first exit leaves failed_runs at 1, the second reaches the limit
    // and causes the fallback, and the third start is the normal program, which stays up.
    sandbox.set_plan("alpha", {"exit 1", "exit 1", "block"});
    sandbox.start({});

    Json state = wait_state(sandbox, [](const cJSON* s) { return member(s, "sleeping_for") != nullptr; });
    ASSERT_TRUE(state) << sandbox.output();
    EXPECT_EQ(text(state.get(), "mode"), "plugin");
    const cJSON* fallback = member(state.get(), "plugin_fallback");
    EXPECT_EQ(number(fallback, "failures"), 2);
    // The configuration sets only failures, so 300 is the value used when healthy_after is not
    // given.
    EXPECT_EQ(number(fallback, "healthy_after"), 300);
    EXPECT_EQ(number(fallback, "failed_runs"), 1);
    EXPECT_EQ(number(state.get(), "fallbacks"), 0);
    EXPECT_EQ(text(program(state.get(), 0), "path"), "/data//alpha");
    EXPECT_TRUE(cJSON_IsTrue(member(program(state.get(), 0), "plugin")));

    ASSERT_TRUE(sandbox.wait_starts("alpha", 3)) << sandbox.output();
    // The pid alone would not do, as the plugin runs have one too; pass 2 marks the state after
    // the fallback.
    state = wait_state(sandbox, [](const cJSON* s) { return number(s, "pass") == 2 && number(program(s, 0), "pid") > 0; });
    ASSERT_TRUE(state);
    EXPECT_EQ(text(state.get(), "mode"), "normal");
    EXPECT_EQ(number(state.get(), "pass_code"), 129);
    EXPECT_EQ(number(member(state.get(), "plugin_fallback"), "failed_runs"), 0);
    EXPECT_EQ(number(state.get(), "fallbacks"), 1);
    EXPECT_EQ(text(program(state.get(), 0), "path"), "alpha");
    // The endings of the plugin runs still count in the new pass, while failed_runs has gone back
    // to 0.
    EXPECT_EQ(number(program(state.get(), 0), "endings"), 2);
}

TEST(StateFile, PublishesTheWatchdogsLastPingAtMostOnceASecond) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    sandbox.write_file(std::string(kProgDir) + "/config",
                       R"({"__watch":{"processes":[{"base":"alpha","watchdog":5}]}})");
    sandbox.set_plan("alpha", {"ping 100"});
    sandbox.start({});

    // The member is absent until a ping has been recorded; the pointer returned serves as the
    // condition.
    Json state = wait_state(sandbox, [](const cJSON* s) { return member(member(program(s, 0), "watchdog"), "last_ping_mono"); });
    ASSERT_TRUE(state) << sandbox.output();
    EXPECT_EQ(text(state.get(), "watchdog_socket"), "/tmp/.uci/kestal-supervisor.notify");
    const cJSON* watchdog = member(program(state.get(), 0), "watchdog");
    EXPECT_EQ(number(watchdog, "seconds"), 5);
    EXPECT_EQ(number(watchdog, "misses"), 0);

    // Ten pings a second, and the file rewritten about once a second: its
    // inode changes with every rename.
    std::set<ino_t> inodes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    while (std::chrono::steady_clock::now() < until) {
        struct stat st {};
        if (::stat(sandbox.host(kStateFile).c_str(), &st) == 0) inodes.insert(st.st_ino);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // At one rewrite a second, 3.5 s hold at most four, say at 0.1, 1.1, 2.1 and 3.1 s; with the
    // inode present at the start that makes five. A rewrite for each ping would give about 35. A
    // reused inode number can only lower the count.
    EXPECT_GE(inodes.size(), 2u);
    EXPECT_LE(inodes.size(), 5u);
    state = read_state(sandbox);
    ASSERT_TRUE(state);
    const cJSON* latest = member(program(state.get(), 0), "watchdog");
    EXPECT_GE(number(state.get(), "written_mono") - number(latest, "last_ping_mono"), 0);
    EXPECT_LE(number(state.get(), "written_mono") - number(latest, "last_ping_mono"), 1.2);
}

TEST(StateFile, LinksPlantedAtItsNamesAreNeverWrittenThrough) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    plant_victims(sandbox, "{}");
    // Makes sure that the run directory exists before the links are planted in it.
    sandbox.write_file(std::string(kRunDir) + "/keep", "");
    std::filesystem::create_symlink(kVictim, sandbox.host(kStateFile));
    // The two names lead to different victims, so a write through either one shows in the
    // snapshot.
    std::filesystem::create_symlink(std::string(kVictims) + "/record.json", sandbox.host(kStateTemp));
    const auto victims = snapshot(sandbox.host(kVictims));
    sandbox.set_plan("alpha", {"exit 3", "block"});
    Sandbox::Command command;
    command.sleep_shim = Sandbox::shims_usable();  // else the 10 s for real
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    // By now the file has been written both for the ending and for the restart, so the planted
    // names have been used more than once.
    Json state = wait_state(sandbox, [](const cJSON* s) { return number(program(s, 0), "pid") > 0 &&
                                                                 number(program(s, 0), "endings") == 1; });
    ASSERT_TRUE(state);
    EXPECT_EQ(snapshot(sandbox.host(kVictims)), victims);
    struct stat st {};
    ASSERT_EQ(::lstat(sandbox.host(kStateFile).c_str(), &st), 0);
    // The rename replaces the link itself and leaves its target alone, so a regular file now
    // stands where the link was.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(sandbox.exists(kStateTemp));
    EXPECT_EQ(sandbox.output(), "Will restart normal prog after 10 secs\n");
}

// A directory at the state file's name: it cannot be replaced. One message,
// and supervision goes on.
TEST(StateFile, ThatCannotBeWrittenIsSaidOnceAndSupervisionGoesOn) {
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    // The run directory is created along with it. A regular file cannot be renamed over a
    // directory, which fails with "Is a directory".
    std::filesystem::create_directories(sandbox.host(kStateFile));
    sandbox.set_plan("alpha", {"exit 3", "exit 3", "block"});
    Sandbox::Command command;
    command.sleep_shim = Sandbox::shims_usable();  // else the 10 s for real
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 3)) << sandbox.output();
    // Two endings and two restarts bring several failed writes, yet the message stands once, ahead
    // of both restart lines. The comparison is exact, so a repeat would fail.
    EXPECT_EQ(sandbox.output(),
              std::string("state file ") + kStateFile + " not written: Is a directory\n"
              "Will restart normal prog after 10 secs\nWill restart normal prog after 10 secs\n");
    // The temporary file is removed even though its rename failed.
    EXPECT_FALSE(sandbox.exists(kStateTemp));
    EXPECT_EQ(exit_lines(sandbox), std::vector<std::string>(2, "alpha exited normally with code(3)"));
}

}  // namespace
}  // namespace kestal_e2e
