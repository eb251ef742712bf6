// SPDX-License-Identifier: MIT
// A small open-file limit: the supervisor's own descriptors (run file,
// wake-up pipe, notify socket) must not make an update fail where fewer
// would have left room, the programs get the limit the supervisor was given,
// and where descriptors are short all the same the record claims nothing
// that was not installed.
#include <sys/resource.h>

#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

constexpr char kPackageSource[] = "/tmp/fake/package";
constexpr char kPackage[] = "/tmp/.uci/ttupgrade.tgz";
constexpr char kRecord[] = "/data/.bootchk";
constexpr char kInitBin[] = "/data/init.bin";

// Independent restarts and a watched engine: the mode that holds the most
// descriptors of its own.
void install_watched(const Sandbox& sandbox) {
    install_programs(sandbox, {"alpha", "engine"});
    sandbox.write_file(std::string(kProgDir) + "/config",
                       R"({"__watch":{"processes":[{"base":"alpha"},{"base":"engine","watchdog":5}],)"
                       R"("independent_restarts":true}})");
    sandbox.write_file(kPackageSource, random_bytes(3000, 8));
    sandbox.set_plan("alpha", {std::string("sleepms 500 drop ") + kPackageSource + " " + kPackage + " exit 131", "block"});
    sandbox.set_plan("engine", {"ping 500", "ping 500"});
}

// The supervisor started under `ulimit` (a shell's words), until both
// programs have started a second time, after the update.
void run_update_under(Sandbox& sandbox, const std::string& ulimit) {
    install_watched(sandbox);
    Sandbox::Command command;
    command.prelude = ulimit;
    sandbox.start(command);
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    ASSERT_TRUE(sandbox.wait_starts("engine", 2)) << sandbox.output();
}

std::string limit_text(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

std::string inherited(const Sandbox& sandbox, const std::string& name, int pid) {
    return sandbox.read_file(std::string(kFakeDir) + "/" + name + ".io." + std::to_string(pid)).value_or("");
}

// A soft limit of 8 below a high hard one: the update is installed as with
// any other limit, and every program, before and after it, gets 8.
TEST(OpenFileLimit, ASmallSoftLimitStillInstallsAndIsWhatTheProgramsGet) {
    record_fault("a soft open-file limit of 8 (hard limit higher), independent restarts and a watchdog, then an "
                 "update (131)",
                 "init.bin installed and the record gains luadata; the programs run with the soft limit of 8 they "
                 "were given");
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 8 + 16) GTEST_SKIP() << "the hard limit leaves no room";
    Sandbox sandbox;
    run_update_under(sandbox, "ulimit -Sn 8");
    if (HasFatalFailure()) return;
    EXPECT_EQ(sandbox.output(), "");
    EXPECT_TRUE(sandbox.read_file(kInitBin) == random_bytes(3000, 8)) << "init.bin is not the package";
    EXPECT_EQ(sandbox.read_file(kRecord).value_or(""), R"({"version":"4.9.08.2","luadata":1})");
    EXPECT_FALSE(sandbox.exists(kPackage));
    EXPECT_EQ(argvs(sandbox, "alpha").back(), (Argv{"alpha", "-r", "131"}));
    const std::string given = "nofile=8 " + limit_text(limit.rlim_max);
    for (const char* name : {"alpha", "engine"}) {
        for (const auto& start : sandbox.starts(name)) {
            EXPECT_TRUE(has_line(inherited(sandbox, name, start.pid), given)) << name << ": " << inherited(sandbox, name, start.pid);
        }
    }
}

// A hard limit of 8 leaves no room to raise: where the copy or the record
// cannot be opened, the file and the reason are named, and the record does
// not claim an init.bin that was not written.
TEST(OpenFileLimit, AHardLimitThatIsTooLowNamesTheFileAndClaimsNothing) {
    record_fault("a hard open-file limit of 8, independent restarts and a watchdog, then an update (131)",
                 "the file that cannot be opened is named with the reason; the record claims no installation");
    Sandbox sandbox;
    run_update_under(sandbox, "ulimit -n 8");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(sandbox.running());
    EXPECT_FALSE(sandbox.exists(kPackage));
    // Which of the copy's files is short depends on how many descriptors
    // the supervisor holds on this machine; the line after the copy's names it.
    const std::vector<std::string> lines = lines_of(sandbox.output());
    const auto copy = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Failed to read or write, in, ", 0) == 0;
    });
    ASSERT_NE(copy, lines.end()) << sandbox.output();
    ASSERT_NE(copy + 1, lines.end()) << sandbox.output();
    // EMFILE in the words of the supervisor's C library: glibc's and
    // uClibc-ng's, or musl's.
    EXPECT_TRUE(std::regex_match(*(copy + 1), std::regex("cannot open (/tmp/\\.uci//ttupgrade\\.tgz|/data|/data//init\\.bin\\.new): "
                                                         "(Too many open files|No file descriptors available)")))
        << sandbox.output();
    if (!sandbox.exists(kInitBin)) {
        EXPECT_EQ(sandbox.read_file(kRecord).value_or("").find("luadata"), std::string::npos)
            << sandbox.read_file(kRecord).value_or("");
    }
    EXPECT_TRUE(has_line(inherited(sandbox, "alpha", sandbox.starts("alpha").back().pid), "nofile=8 8"));
}

}  // namespace
}  // namespace kestal_e2e
