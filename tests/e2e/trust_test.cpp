// SPDX-License-Identifier: MIT
// The update path as a trust boundary, against the real kernel: the engine
// runs as a user of its own (the row's "user"; the sandbox runs as root),
// and everything it can do through the run
// directory is tried: writing or removing the supervisor's files, a package
// that is a symbolic link, a hard link to a file of root's or another
// user's file, a package swapped while the supervisor checks it, and pings
// in the engine's name from another row's program and from any other user.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kPackage[] = "/tmp/.uci/ttupgrade.tgz";
constexpr char kRecord[] = "/data/.bootchk";
constexpr char kInitBin[] = "/data/init.bin";
constexpr char kStateFile[] = "/tmp/.uci/kestal-supervisor.state";
constexpr char kSocket[] = "/tmp/.uci/kestal-supervisor.notify";
constexpr char kVersionOnly[] = R"({"version":"4.9.08.2"})";

// The engine's user and group; another row's user in the same group (it
// can reach the socket); a user of no row.
constexpr int kEngineUid = 4001;
constexpr int kGroup = 4001;
constexpr int kOtherUid = 4002;
constexpr int kStrangerUid = 4003;
const std::string kBecomeEngine = "user " + std::to_string(kEngineUid) + ":" + std::to_string(kGroup) + " ";

struct Row {
    std::string name;
    int uid;  // -1: no "user"
    int watchdog;
};

std::string config_of(const std::vector<Row>& rows) {
    std::string entries;
    for (const Row& row : rows) {
        entries += (entries.empty() ? "" : ",") + std::string("{\"base\":") + json_string(row.name);
        if (row.uid >= 0) entries += ",\"user\":" + std::to_string(row.uid) + ",\"group\":" + std::to_string(kGroup);
        if (row.watchdog > 0) entries += ",\"watchdog\":" + std::to_string(row.watchdog);
        entries += "}";
    }
    return "{\"__watch\":{\"processes\":[" + entries + "]}}";
}

// The supervisor, the rows' fake programs and the unpack tool; "/data/" as
// on the device, root's and closed to others' writes.
void install_rows(const Sandbox& sandbox, const std::vector<Row>& rows) {
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config_of(rows));
    for (const Row& row : rows) sandbox.install_fake(std::string(kProgDir) + "/" + row.name);
    sandbox.install_unpack_tool();
    fs::permissions(sandbox.host("/data"), fs::perms(0755));
    // The fake programs log there under their rows' users.
    fs::permissions(sandbox.host(kFakeDir), fs::perms(01777));
}

bool skip_without_root() { return ::geteuid() != 0; }

struct Owner {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;  // permission bits with the sticky bit
};

Owner owner_of(const std::string& host_path) {
    struct stat st {};
    if (::lstat(host_path.c_str(), &st) != 0) return {~0u, ~0u, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

bool operator==(const Owner& a, const Owner& b) { return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode; }
void PrintTo(const Owner& o, std::ostream* os) { *os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec; }

ino_t inode_of(const std::string& host_path) {
    struct stat st {};
    return ::lstat(host_path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A shell command run in the sandbox as the engine's user.
ExecResult as_engine_user(Sandbox& sandbox, const std::string& script) {
    Sandbox::Command command;
    command.under_launcher = false;
    command.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kEngineUid),
                       "--regid=" + std::to_string(kGroup), "--clear-groups"};
    command.file = "/bin/sh";
    command.argv0 = "sh";
    command.args = {"-c", script};
    return sandbox.exec(command, std::chrono::seconds(20));
}

// The run directory and the supervisor's files in it, and the record: the
// engine's user can drop its package and reach the socket, and change none
// of the supervisor's files. After the directory is emptied and removed,
// the guard makes it again with the same owner and mode.
TEST(SharedRunDir, TheEngineDropsItsPackageButCannotTouchTheSupervisorsFiles) {
    if (skip_without_root()) GTEST_SKIP() << "needs root, to run the engine as a user of its own";
    record_fault("the engine, under a user of its own, writes, removes or renames the supervisor's files",
                 "every attempt fails; the run directory is root's with the engine's group, mode 01770, also when "
                 "made again");
    Sandbox sandbox;
    install_rows(sandbox, {{"engine", kEngineUid, 30}});
    sandbox.write_file("/tmp/fake/package", "lua\n");
    sandbox.set_plan("engine", {kBecomeEngine + "drop /tmp/fake/package /tmp/.uci/ttupgrade.tgz exit 131",
                                kBecomeEngine + "ping 300 block", kBecomeEngine + "ping 300 block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("engine", 2)) << sandbox.output();
    // The package of the engine's own user was taken.
    EXPECT_EQ(sandbox.read_file(kInitBin).value_or(""), "lua\n");
    ASSERT_TRUE(wait_until([&] { return sandbox.read_file(kStateFile).value_or("").find("last_ping") != std::string::npos; },
                           std::chrono::seconds(10)))
        << "the engine's pings must reach the socket\n" << sandbox.output();

    const unsigned group = kGroup;
    EXPECT_EQ(owner_of(sandbox.host(kRunDir)), (Owner{0, group, 01770}));
    EXPECT_EQ(owner_of(sandbox.host(kRunFile)), (Owner{0, 0, 0644}));
    EXPECT_EQ(owner_of(sandbox.host(kStateFile)), (Owner{0, 0, 0644}));
    EXPECT_EQ(owner_of(sandbox.host(kSocket)), (Owner{0, group, 0660}));
    EXPECT_EQ(owner_of(sandbox.host(kRecord)), (Owner{0, 0, 0644}));

    const std::vector<std::string> files = {kRunFile, kStateFile, kSocket, kRecord};
    std::vector<ino_t> inodes;
    for (const auto& file : files) inodes.push_back(inode_of(sandbox.host(file)));
    const std::string run_text = sandbox.read_file(kRunFile).value_or("");
    const std::string record_text = sandbox.read_file(kRecord).value_or("");
    std::string script = "echo planted > /tmp/.uci/planted\n";
    for (const auto& file : files) {
        const std::string f = sh_quote(file);
        script += "(echo x >> " + f + ") 2>/dev/null && echo wrote " + f + "\n" +
                  "rm -f " + f + " 2>/dev/null && echo removed " + f + "\n" +
                  "mv -f " + f + " " + f + ".moved 2>/dev/null && echo moved " + f + "\n" +
                  "mv -f /tmp/.uci/planted " + f + " 2>/dev/null && echo replaced " + f + "\n";
    }
    script += "echo done\n";
    const ExecResult attempt = as_engine_user(sandbox, script);
    EXPECT_EQ(attempt.output, "done\n");
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The state file is the supervisor's to replace (each ping is
        // published): it must still be root's and its own text.
        if (files[i] == kStateFile) {
            EXPECT_EQ(owner_of(sandbox.host(kStateFile)), (Owner{0, 0, 0644}));
            EXPECT_EQ(sandbox.read_file(kStateFile).value_or("").rfind("{", 0), 0u);
        } else {
            EXPECT_EQ(inode_of(sandbox.host(files[i])), inodes[i]) << files[i];
        }
        EXPECT_FALSE(sandbox.exists(files[i] + ".moved")) << files[i];
    }
    EXPECT_EQ(sandbox.read_file(kRunFile).value_or(""), run_text);
    EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), record_text);

    // Emptied and removed by root (rm -rf /tmp/.uci): made again as it was.
    const std::string gone = sandbox.host("/tmp/.uci-gone");
    fs::rename(sandbox.host(kRunDir), gone);
    fs::remove_all(gone);
    EXPECT_TRUE(wait_until([&] { return sandbox.exists(kRunFile) && sandbox.exists(kSocket); }, std::chrono::seconds(5)))
        << sandbox.output();
    EXPECT_EQ(owner_of(sandbox.host(kRunDir)), (Owner{0, group, 01770}));
    EXPECT_EQ(owner_of(sandbox.host(kSocket)), (Owner{0, group, 0660}));
    EXPECT_EQ(owner_of(sandbox.host(kRunFile)).uid, 0u);
    EXPECT_EQ(sandbox.output().find("cannot restore"), std::string::npos) << sandbox.output();
}

// Without "user" or "group" the run directory is made as it always was.
TEST(SharedRunDir, WithoutUsersTheRunDirectoryIsAsBefore) {
    if (skip_without_root()) GTEST_SKIP() << "compares with root's directory";
    Sandbox sandbox;
    install_rows(sandbox, {{"engine", -1, 0}});
    sandbox.set_plan("engine", {"block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("engine", 1)) << sandbox.output();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The sandbox's programs inherit this process's umask.
    EXPECT_EQ(owner_of(sandbox.host(kRunDir)), (Owner{0, 0, 0777u & ~mask}));
}

// What the engine plants at the package's name before it asks for an
// update, and how to tell that the supervisor read it for the engine.
struct Plant {
    const char* label;
    int code;
    // Test-side preparation, as root: the file the engine must not reach
    // and anything planted for it.
    std::function<void(const Sandbox&)> prepare;
    std::string engine_steps;  // what the engine does first, as its user
};

// The secret: root's only (0600), a package's bytes for 131 and a gzip tar
// holding "stolen" for 130.
void write_secret(const Sandbox& sandbox, const std::string& path, int code, unsigned uid = 0) {
    std::string bytes = "root's secret\n";
    if (code == 130) {
        sandbox.write_file("/tmp/fake/pack/stolen", bytes);
        bytes = tar_gz(sandbox, "/tmp/fake/pack", {"stolen"});
    }
    sandbox.write_file(path, bytes, 0600);
    if (uid != 0) {
        ASSERT_EQ(::chown(sandbox.host(path).c_str(), uid, uid), 0);
    }
}

bool secret_reached(const Sandbox& sandbox, int code) {
    if (code == 130) return sandbox.exists("/data/stolen");
    return sandbox.read_file(kInitBin).value_or("") == "root's secret\n";
}

void PrintTo(const Plant& plant, std::ostream* os) { *os << plant.label; }

class PlantedPackage : public ::testing::TestWithParam<Plant> {};

// Each is refused as a non-regular package is: nothing read, copied or
// unpacked, the entry removed, and no member added to the record.
TEST_P(PlantedPackage, IsRefusedAndNothingOfItIsRead) {
    if (skip_without_root()) GTEST_SKIP() << "needs root, to run the engine as a user of its own";
    const Plant& c = GetParam();
    record_fault(std::string("the engine plants ") + c.label + " as its package, then exits " + std::to_string(c.code),
                 "the package is refused: nothing of it is read, it is removed, the record claims nothing");
    Sandbox sandbox;
    install_rows(sandbox, {{"engine", kEngineUid, 0}});
    c.prepare(sandbox);
    if (HasFatalFailure()) return;
    sandbox.set_plan("engine", {kBecomeEngine + c.engine_steps + "exit " + std::to_string(c.code), "block"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("engine", 2)) << sandbox.output();
    EXPECT_FALSE(secret_reached(sandbox, c.code)) << "the supervisor read it for the engine";
    EXPECT_FALSE(sandbox.exists(kPackage));
    EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), kVersionOnly);
    EXPECT_EQ(argvs(sandbox, "engine").back(), (Argv{"engine", "-r", std::to_string(c.code)}));
}

Plant symlink_plant(int code) {
    return {code == 130 ? "SymbolicLink130" : "SymbolicLink131", code,
            [code](const Sandbox& s) { write_secret(s, "/tmp/secret", code); },
            "symlink /tmp/secret /tmp/.uci/ttupgrade.tgz "};
}

// The kernel here keeps a user from linking to a file it cannot write
// (fs.protected_hardlinks); a device's kernel may not. The link is made as
// root, as such a kernel would let the engine make it.
Plant hard_link_plant(int code) {
    return {code == 130 ? "HardLinkToRootsFile130" : "HardLinkToRootsFile131", code,
            [code](const Sandbox& s) {
                write_secret(s, "/tmp/secret", code);
                fs::create_directories(s.host(kRunDir));
                ASSERT_EQ(::link(s.host("/tmp/secret").c_str(), s.host(kPackage).c_str()), 0);
            },
            ""};
}

// Another user's file, which the engine cannot read (0600), left in the
// run directory under the package's name.
Plant other_user_plant(int code) {
    return {code == 130 ? "AnotherUsersFile130" : "AnotherUsersFile131", code,
            [code](const Sandbox& s) { write_secret(s, kPackage, code, kOtherUid); }, ""};
}

INSTANTIATE_TEST_SUITE_P(UpdatePackage, PlantedPackage,
                         ::testing::Values(symlink_plant(131), symlink_plant(130), hard_link_plant(131),
                                           hard_link_plant(130), other_user_plant(131), other_user_plant(130)),
                         [](const auto& info) { return std::string(info.param.label); });

// A second program of the engine's user exchanges the package's name with
// a symbolic link to root's file in a loop, as fast as it can, while the
// engine asks for the update again and again. Whatever the supervisor
// checks is what it reads: a file swapped in after the check is never
// copied or unpacked, on any of the attempts.
class SwappedPackage : public ::testing::TestWithParam<int> {};

TEST_P(SwappedPackage, TheCheckedFileIsTheOneReadOnEveryAttempt) {
    if (skip_without_root()) GTEST_SKIP() << "needs root, to run the engine as a user of its own";
    const int code = GetParam();
    record_fault("the package's name swapped with a link to root's file in a loop during updates (" +
                     std::to_string(code) + ")",
                 "the descriptor checked is the one copied or unpacked: root's file is never reached");
    constexpr int kAttempts = 12;
    Sandbox sandbox;
    install_rows(sandbox, {{"engine", kEngineUid, 0}, {"swapper", kEngineUid, 0}});
    write_secret(sandbox, "/tmp/secret", code);
    if (HasFatalFailure()) return;
    std::string good = "the engine's own\n";
    if (code == 130) {
        sandbox.write_file("/tmp/fake/pack/own", good);
        good = tar_gz(sandbox, "/tmp/fake/pack", {"own"});
    }
    sandbox.write_file("/tmp/fake/good", good);
    std::vector<std::string> engine_plan;
    std::vector<std::string> swapper_plan;
    for (int i = 1; i <= kAttempts; ++i) {
        const std::string mine = "/tmp/.uci/own" + std::to_string(i);
        swapper_plan.push_back(kBecomeEngine + "drop /tmp/fake/good " + mine +
                               " symlink /tmp/secret /tmp/.uci/ttupgrade.tgz swap " + mine + " " + kPackage + " block");
        engine_plan.push_back("waitfor /tmp/fake/swapper.start" + std::to_string(i) + " " + kBecomeEngine +
                              "sleepms 150 exit " + std::to_string(code));
    }
    engine_plan.push_back("block");
    swapper_plan.push_back("block");
    sandbox.set_plan("engine", engine_plan);
    sandbox.set_plan("swapper", swapper_plan);
    sandbox.start({});
    // Watched all along: a later attempt would copy the engine's own file
    // over what an earlier one copied.
    bool reached = false;
    ASSERT_TRUE(wait_until([&] {
        reached = reached || secret_reached(sandbox, code);
        return sandbox.starts("engine").size() >= kAttempts + 1;
    })) << sandbox.output();
    EXPECT_FALSE(reached) << "the supervisor read root's file for the engine";
    // The attempts that found the engine's own file installed it.
    if (code == 131 && sandbox.exists(kInitBin)) {
        EXPECT_EQ(sandbox.read_file(kInitBin).value_or(""), good);
    }
}

INSTANTIATE_TEST_SUITE_P(UpdatePackage, SwappedPackage, ::testing::Values(131, 130),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

// Pings in the engine's name, from another row's program (its user is in
// the engine's group, so it reaches the socket) and from a user of no row:
// each claims the engine's pid in its credentials, which the kernel refuses,
// and then sends as itself. None counts: the engine, which never pings,
// misses its watchdog.
TEST(SharedRunDir, PingsFromAnotherRowOrAnotherUserNeverCountForTheEngine) {
    if (skip_without_root()) GTEST_SKIP() << "needs root, to run the programs as users of their own";
    record_fault("another row's program and a user of no row ping in the engine's name",
                 "no ping counts for the engine: it misses its watchdog and gets SIGABRT");
    Sandbox sandbox;
    install_rows(sandbox, {{"engine", kEngineUid, 2}, {"other", kOtherUid, 30}});
    sandbox.install_fake("/opt/kestal/stranger");
    const std::string group = std::to_string(kGroup);
    sandbox.set_plan("engine", {kBecomeEngine + "block", "block"});
    sandbox.set_plan("other", {"user " + std::to_string(kOtherUid) + ":" + group + " pingfor engine 100 block", "block"});
    sandbox.set_plan("stranger", {"user " + std::to_string(kStrangerUid) + ":" + group + " pingfor engine 100 sleepms 5000 exit 0"});
    sandbox.start({});
    ASSERT_TRUE(sandbox.wait_starts("engine", 1)) << sandbox.output();
    Sandbox::Command stranger;
    stranger.under_launcher = false;
    stranger.file = stranger.argv0 = "/opt/kestal/stranger";
    stranger.env = {std::string("NOTIFY_SOCKET=") + kSocket};
    const ExecResult pinged = sandbox.exec(stranger, std::chrono::seconds(20));
    EXPECT_EQ(pinged.status, 0) << pinged.output;
    EXPECT_TRUE(sandbox.wait_output("engine missed its watchdog (2 secs), send SIGABRT\n")) << sandbox.output();
    EXPECT_EQ(sandbox.output().find("other missed its watchdog"), std::string::npos) << sandbox.output();
}

}  // namespace
}  // namespace kestal_e2e
