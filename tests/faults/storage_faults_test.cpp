// SPDX-License-Identifier: MIT
// Faults of the storage: /tmp full, /data read-only or missing, and a power
// cut (SIGKILL) at every step of an update installation.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

#include "fault_support.h"

namespace kestal_faults {
namespace {

// ---------------------------------------------------------------------------
// /tmp full. The run file lives in /tmp/.uci; the fake programs' logs are
// kept outside the tmpfs, so the test still sees every start.

// Writes into a new file under `host_dir` until the file system refuses.
void fill(const std::string& host_dir) {
    const int fd = ::open((host_dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

struct FullCase {
    const char* label;
    bool before_start;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.label; }

class TmpFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(TmpFull, ExitLinesAreLostSilentlyAndSupervisionGoesOn) {
    if (!Sandbox::shims_usable()) GTEST_SKIP() << "needs the sleep shim";
    const FullCase& c = GetParam();
    record_fault(std::string("/tmp is a 256 KiB tmpfs, filled ") + (c.before_start ? "before start-up" : "after start-up"),
                 std::string(c.before_start ? "the run file stays empty and the state file is not there, with one "
                                              "message"
                                            : "the run file's lines stop where its last page ends, without a message, "
                                              "and the state file is rewritten in its own room") +
                     "; supervision goes on: 120 endings give 120 announced restarts");
    constexpr int kEndings = 120;  // more exit lines than one page of the run file holds
    Sandbox::Options options;
    options.tmp_size = 256 * 1024;
    Sandbox sandbox(options);
    install_programs(sandbox, {"alpha"});
    std::vector<std::string> plan = {"waitfor /tmp/fake/go exit 3"};
    plan.resize(kEndings, "exit 3");
    sandbox.set_plan("alpha", plan);
    if (c.before_start) fill(sandbox.host("/tmp"));
    Sandbox::Command command;
    command.sleep_shim = true;
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 1)) << sandbox.output();
    if (!c.before_start) {
        ASSERT_TRUE(wait_until([&] { return sandbox.read_file(kRunFile) == "/opt/kestal\n"; }));
        fill(sandbox.host("/tmp"));
    }
    sandbox.write_file("/tmp/fake/go", "");

    ASSERT_TRUE(sandbox.wait_starts("alpha", kEndings + 1)) << sandbox.output();
    EXPECT_TRUE(sandbox.running());
    // The state file keeps the room it had; on a /tmp full from the start
    // it cannot be written, which one line says, once.
    std::string announced =
        c.before_start ? "state file /tmp/.uci/kestal-supervisor.state not written: No space left on device\n" : "";
    for (int i = 0; i < kEndings; ++i) announced += "Will restart normal prog after 10 secs\n";
    EXPECT_EQ(sandbox.output(), announced);
    EXPECT_EQ(sandbox.exists("/tmp/.uci/kestal-supervisor.state"), !c.before_start);
    EXPECT_EQ(sandbox.sleeps(), std::vector<unsigned>(kEndings, 10));
    EXPECT_EQ(argvs(sandbox, "alpha").back(), (Argv{"alpha", "-r", "3"}));

    const std::string run_file = sandbox.read_file(kRunFile).value_or("(absent)");
    const std::string line = "alpha exited normally with code(3)";
    std::size_t lines = 0;
    if (c.before_start) {
        EXPECT_EQ(run_file, "");
    } else {
        // The page the directory line took is all the file gets: it holds
        // every line that fits whole, then the start of the next one.
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::string directory = "/opt/kestal\n";
        const std::size_t line_size = 24 + 2 + line.size() + 1;
        lines = (page - directory.size()) / line_size;
        ASSERT_EQ(run_file.size(), page);
        const std::string whole = run_file.substr(0, directory.size() + lines * line_size);
        EXPECT_EQ(whole.rfind(directory, 0), 0u);
        EXPECT_EQ(exit_lines_of(whole), std::vector<std::string>(lines, line));
        // The cut line: a time text, then the start of the same ending's text.
        const std::string cut = run_file.substr(whole.size());
        if (cut.size() > 24) {
            EXPECT_EQ(cut.substr(24), (": " + line + "\n").substr(0, cut.size() - 24));
        }
    }
    std::printf("  run file %zu bytes, %zu of %d exit lines kept\n", run_file.size(), lines, kEndings);
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, TmpFull,
                         ::testing::Values(FullCase{"FilledAfterStartUp", false}, FullCase{"FilledBeforeStartUp", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// /data read-only, missing, or with a directory in the record's place.

enum class Data { kReadOnly, kMissing, kRecordIsDirectory };

struct DataCase {
    const char* label;
    const char* fault;
    const char* held;
    Data data;
    int code;  // 129: a failed boot; 131: an update
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.label; }

class DataUnwritable : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataUnwritable, NoEndlessLoopAndTheOldRecordStays) {
    const DataCase& c = GetParam();
    record_fault(c.fault, c.held);
    Sandbox::Options options;
    options.with_data = c.data != Data::kMissing;
    options.data_read_only = c.data == Data::kReadOnly;
    Sandbox sandbox(options);
    install_programs(sandbox, {"alpha"});
    std::optional<std::string> record;
    if (c.data == Data::kReadOnly) {
        record = kCurrentRecord;
        sandbox.write_file(kRecord, *record);
    }
    if (c.data == Data::kRecordIsDirectory) fs::create_directories(sandbox.host("/data/.bootchk/inside"));

    if (c.code == 129) {
        sandbox.set_plan("alpha", {"exit 129"});
        sandbox.start({});
        // One failed boot, no second pass: the record that could not be
        // removed does not count as removed.
        EXPECT_EQ(sandbox.wait_exit(), 0);
        EXPECT_EQ(sandbox.output(), "failed for normal boot, exit\n");
        EXPECT_EQ(sandbox.starts("alpha").size(), 1u);
    } else {
        sandbox.write_file(kPackageSource, random_bytes(3000, 131));
        sandbox.set_plan("alpha", {drop_package() + "exit 131"});
        sandbox.start({});
        ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
        EXPECT_EQ(sandbox.starts("alpha").back().argv, (Argv{"alpha", "-r", "131"}));
        EXPECT_TRUE(std::regex_match(sandbox.output(), std::regex("Failed to read or write, in, [0-9]+, out, -1\n")))
            << sandbox.output();
        EXPECT_FALSE(sandbox.exists(kPackage));
        EXPECT_TRUE(sandbox.running());
        if (options.with_data) {
            EXPECT_FALSE(sandbox.exists(kInitBin));
        }
    }
    if (c.data == Data::kRecordIsDirectory) {
        EXPECT_TRUE(fs::is_directory(sandbox.host("/data/.bootchk/inside")));
    } else if (options.with_data) {
        EXPECT_EQ(sandbox.read_file(kRecord), record);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, DataUnwritable,
    ::testing::Values(
        DataCase{"ReadOnlyFailedBoot", "/data read-only, a program fails the boot (exit 129) with a record there",
                 "the record cannot be removed and is reported as not removed: \"failed for normal boot, exit\", "
                 "status 0, one pass only",
                 Data::kReadOnly, 129},
        DataCase{"RecordIsADirectoryFailedBoot", "a directory in the boot-check record's place, exit 129",
                 "it cannot be removed: \"failed for normal boot, exit\", status 0, one pass only",
                 Data::kRecordIsDirectory, 129},
        DataCase{"MissingFailedBoot", "/data missing, exit 129", "\"failed for normal boot, exit\", status 0",
                 Data::kMissing, 129},
        DataCase{"ReadOnlyUpdate", "/data read-only, an update package and exit 131",
                 "\"Failed to read or write\", package still removed, old record unchanged, a new pass starts "
                 "the program with -r 131",
                 Data::kReadOnly, 131},
        DataCase{"MissingUpdate", "/data missing, an update package and exit 131",
                 "\"Failed to read or write\", package still removed, a new pass starts the program with -r 131",
                 Data::kMissing, 131}),
    [](const auto& info) { return std::string(info.param.label); });

// The plugin fallback cannot remove a record on a read-only /data: it must
// not end supervision, nor spin. Every pass runs in plugin mode again and
// falls back again, a pass a second at most.
TEST(ReadOnlyData, PluginFallbackWithARecordThatCannotBeRemovedGoesOn) {
    record_fault("/data read-only with a plugin record, the plugin fallback on (failures 1) and an engine that "
                 "exits 1 at every start",
                 "supervision goes on: each failed run falls back and says that the record could not be removed, "
                 "the record stays, the next pass runs in plugin mode again with -r 129, no restart delay slept");
    Sandbox::Options options;
    options.data_read_only = true;
    Sandbox sandbox(options);
    install_programs(sandbox, {"alpha"});
    sandbox.write_file("/opt/kestal/config",
                       R"({"__watch":{"processes":[{"base":"alpha"}],"plugin_fallback":{"failures":1}}})");
    sandbox.install_fake("/data/alpha");
    const std::string record = R"({"version":"4.9.08.2","plugindata":1})";
    sandbox.write_file(kRecord, record);
    sandbox.set_plan("alpha", {"exit 1", "exit 1", "exit 1"});
    Sandbox::Command command;
    command.sleep_shim = Sandbox::shims_usable();
    sandbox.start(command);

    ASSERT_TRUE(sandbox.wait_starts("alpha", 4)) << sandbox.output();
    EXPECT_TRUE(sandbox.running());
    const std::string fell_back = "plugin failed 1 time, but bootchk could not be cleaned, and try again\n";
    EXPECT_EQ(sandbox.output(), fell_back + fell_back + fell_back);
    const Argv plugin_tail = {"-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"};
    const std::vector<FakeStart> starts = sandbox.starts("alpha");
    for (std::size_t i = 0; i < starts.size(); ++i) {
        Argv expected = {"/data//alpha"};
        if (i > 0) expected.insert(expected.end(), {"-r", "129"});
        expected.insert(expected.end(), plugin_tail.begin(), plugin_tail.end());
        EXPECT_EQ(starts[i].argv, expected) << "start " << i + 1;
    }
    EXPECT_EQ(sandbox.read_file(kRecord), record);
    if (command.sleep_shim) {
        EXPECT_TRUE(sandbox.sleeps().empty());
    }
}

// ---------------------------------------------------------------------------
// A power cut during an update: cut_shim kills the supervisor before its Nth
// file step of the installation, for every N until the installation runs
// through; and cuts at every rename, over and over, before one complete
// update, which must leave no temporary file behind.

struct Step {
    int number = 0;
    std::string call;
    std::string what;
};

std::vector<Step> read_steps(const Sandbox& sandbox) {
    std::vector<Step> steps;
    for (const auto& line : lines_of(sandbox.read_file(std::string(kCtlDir) + "/cut.log").value_or(""))) {
        std::istringstream in(line);
        Step step;
        in >> step.number >> step.call;
        std::getline(in >> std::ws, step.what);
        steps.push_back(step);
    }
    return steps;
}

// The index of the first step from `from` on with this call and subject.
std::size_t find_step(const std::vector<Step>& steps, const std::string& call, const std::string& what,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < steps.size(); ++i) {
        if (steps[i].call == call && steps[i].what == what) return i;
    }
    return steps.size();
}

struct CutCase {
    const char* label;
    int code;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.label; }

class PowerCut : public ::testing::TestWithParam<CutCase> {
protected:
    std::string package_;
    const std::string old_init_ = std::string(2500, 'o');
    std::string new_record_;

    void SetUp() override {
        if (!runs_natively()) GTEST_SKIP() << "needs this machine's preload shims";
        const int code = GetParam().code;
        new_record_ = std::string(kCurrentRecord).substr(0, std::strlen(kCurrentRecord) - 1) +
                      (code == 130 ? R"(,"plugindata":1})" : R"(,"luadata":1})");
        package_ = code == 130 ? program_archive() : random_bytes(5000, 1031);
    }

    // A gzip tar holding the fake program alpha and a payload file.
    std::string program_archive() {
        Sandbox staging;
        staging.install_fake("/tmp/staging/alpha");
        staging.write_file("/tmp/staging/payload.txt", "payload\n");
        return tar_gz(staging, "/tmp/staging", {"alpha", "payload.txt"});
    }

    // Runs the update with a cut at step `cut_at` (0: none), on the old
    // record and init.bin, or on what an earlier run left in /data.
    void run(Sandbox& sandbox, int cut_at, const Sandbox* earlier = nullptr) {
        const int code = GetParam().code;
        install_programs(sandbox, {"alpha"});
        install_unpack_tool(sandbox);
        if (earlier) {
            fs::copy(earlier->host("/data"), sandbox.host("/data"),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        } else {
            sandbox.write_file(kRecord, kCurrentRecord);
            sandbox.write_file(kInitBin, old_init_, 0600);
        }
        sandbox.write_file(kPackageSource, package_);
        sandbox.set_plan("alpha", {drop_package() + "exit " + std::to_string(code)});
        Sandbox::Command command;
        command.preload = {KESTAL_FAULT_CUT_SHIM};
        command.env = {std::string("KESTAL_CUT_ARM=") + kPackageAsUsed, "KESTAL_CUT_DIR=/data",
                       "KESTAL_CUT_AT=" + std::to_string(cut_at), std::string("KESTAL_CUT_LOG=") + kCtlDir + "/cut.log"};
        sandbox.start(command);
    }

    std::vector<Step> steps_of_update(const Sandbox* earlier);

    // /data holds the old or the new record and init.bin, whole, never a
    // newer record beside an older file; other names are temporary files.
    std::string check_data(const Sandbox& sandbox, int* left) {
        const auto record = sandbox.read_file(kRecord);
        const auto init = sandbox.read_file(kInitBin);
        const bool new_record = record == new_record_;
        EXPECT_TRUE(record == std::string(kCurrentRecord) || new_record) << "record: " << record.value_or("(absent)");
        EXPECT_TRUE(init == old_init_ || (GetParam().code == 131 && init == package_))
            << "init.bin of " << init.value_or("(absent)").size() << " bytes";
        if (new_record && GetParam().code == 131) {
            EXPECT_EQ(init, package_) << "the record names an update whose file is not in place";
        }
        if (new_record && GetParam().code == 130) {
            EXPECT_EQ(sandbox.read_file("/data/payload.txt"), "payload\n");
        }
        static const std::regex temporary(R"((\.bootchk|init\.bin)\.new)");
        *left = 0;
        for (const auto& entry : fs::directory_iterator(sandbox.host("/data"))) {
            const std::string name = entry.path().filename().string();
            if (name == ".bootchk" || name == "init.bin" || name == "alpha" || name == "payload.txt") continue;
            EXPECT_TRUE(std::regex_match(name, temporary)) << "unexpected file " << name;
            ++*left;
        }
        return std::string(new_record ? "new" : "old") + " record, " + (init == package_ ? "new" : "old") + " init.bin";
    }
};

TEST_P(PowerCut, RecordAndInstalledFileAreOldOrNewAfterEveryStep) {
    const int code = GetParam().code;
    record_fault("power cut (SIGKILL) before each file step of an update with exit " + std::to_string(code) +
                     " (open, write, fchmod, fsync, close, rename, unlink" +
                     (code == 130 ? ", system, syncfs" : "") + "), one run per step",
                 std::string("after every cut /data//.bootchk is byte for byte the old or the new record") +
                     (code == 131 ? " and init.bin the old or the new file; a new record never stands beside an "
                                    "old init.bin"
                                  : "; a new record never stands before the unpacked files, which are synced "
                                    "(syncfs of /data) before the record is made") +
                     "; no temporary file takes their place; each replacement is synced before its rename and "
                     "the directory after it; a cut leaves at most one temporary file per file, NAME.new");

    // The installation without a cut: its steps, and the state it leaves.
    std::vector<Step> steps;
    {
        Sandbox sandbox;
        run(sandbox, 0);
        ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
        steps = read_steps(sandbox);
        int left = 0;
        EXPECT_EQ(check_data(sandbox, &left), code == 131 ? "new record, new init.bin" : "new record, old init.bin");
        EXPECT_EQ(left, 0);
        EXPECT_FALSE(sandbox.exists(kPackage));
    }
    ASSERT_GE(steps.size(), 8u);
    std::vector<std::string> replaced;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].call != "rename") continue;
        const std::string temp = steps[i].what.substr(0, steps[i].what.find(' '));
        const std::string target = steps[i].what.substr(temp.size() + 1);
        replaced.push_back(target);
        EXPECT_EQ(temp, target + ".new");
        const std::size_t made = find_step(steps, "open", temp);
        const std::size_t synced = find_step(steps, "fsync", temp, made);
        const std::size_t closed = find_step(steps, "close", temp, synced);
        EXPECT_TRUE(made < synced && synced < closed && closed < i) << target << ": not made, synced and closed first";
        EXPECT_LT(find_step(steps, "fsync", "/data", i), steps.size()) << target << ": directory not synced after";
    }
    // The installed file is in place before the record names it.
    const std::vector<std::string> order = code == 131 ? std::vector<std::string>{"/data//init.bin", "/data//.bootchk"}
                                                       : std::vector<std::string>{"/data//.bootchk"};
    EXPECT_EQ(replaced, order);
    if (code == 130) {
        // The unpacked files are written out before the record that names
        // them is even created: a record alone on the flash would switch on
        // plugin mode beside empty files.
        const std::size_t unpacked = find_step(steps, "system", "./m01_load tar -zxf /tmp/.uci//ttupgrade.tgz -C /data/");
        std::size_t synced = find_step(steps, "syncfs", "/data/", unpacked);
        if (synced == steps.size()) synced = find_step(steps, "sync", "(all)", unpacked);
        EXPECT_LT(unpacked, synced);
        EXPECT_LT(synced, find_step(steps, "open", "/data//.bootchk.new")) << "unpacked files not synced before the record";
    }

    for (const auto& step : steps) {
        SCOPED_TRACE("cut before step " + std::to_string(step.number) + ": " + step.call + " " + step.what);
        Sandbox sandbox;
        run(sandbox, step.number);
        ASSERT_EQ(sandbox.wait_exit(), 128 + SIGKILL) << sandbox.output();
        const auto seen = read_steps(sandbox);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().number, step.number);
        int left = 0;
        const std::string state = check_data(sandbox, &left);
        std::printf("  %d, cut before %2d %-7s %-40s %s, %d temporary file(s) left\n", code, step.number,
                    step.call.c_str(), step.what.substr(0, 40).c_str(), state.c_str(), left);
    }
}

// The steps of an uncut update on what `earlier` left in /data (on a copy).
std::vector<Step> PowerCut::steps_of_update(const Sandbox* earlier) {
    Sandbox sandbox;
    run(sandbox, 0, earlier);
    EXPECT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    return read_steps(sandbox);
}

TEST_P(PowerCut, CutsAtEveryRenameLeaveNoTemporaryFileBehindOneCompleteUpdate) {
    const int code = GetParam().code;
    constexpr int kRounds = 3;
    record_fault("power cuts (SIGKILL) just before each rename of an update with exit " + std::to_string(code) +
                     ", " + std::to_string(kRounds) + " rounds on the same /data, then one complete update",
                 "after every cut the files are old or new; after the complete update /data holds no temporary "
                 "file at all");
    record_long_life(4);
    std::unique_ptr<Sandbox> earlier;
    int cuts = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::size_t renames = 0;
        for (std::size_t k = 0;; ++k) {
            // Leftovers of earlier cuts may add steps: count them afresh.
            const std::vector<Step> steps = steps_of_update(earlier.get());
            std::size_t seen = 0;
            const Step* cut = nullptr;
            for (const auto& step : steps) {
                if (step.call == "rename" && seen++ == k) cut = &step;
            }
            renames = seen;
            if (!cut) break;
            SCOPED_TRACE("round " + std::to_string(round) + ", cut before " + cut->what);
            auto sandbox = std::make_unique<Sandbox>();
            run(*sandbox, cut->number, earlier.get());
            ASSERT_EQ(sandbox->wait_exit(), 128 + SIGKILL) << sandbox->output();
            int left = 0;
            check_data(*sandbox, &left);
            ++cuts;
            earlier = std::move(sandbox);
        }
        ASSERT_GT(renames, 0u);
    }

    Sandbox sandbox;
    run(sandbox, 0, earlier.get());
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    int left = 0;
    EXPECT_EQ(check_data(sandbox, &left), code == 131 ? "new record, new init.bin" : "new record, old init.bin");
    EXPECT_EQ(left, 0) << "temporary files left after " << cuts << " cuts and a complete update";
    std::printf("  %d: %d cuts, then a complete update: %d temporary file(s) left\n", code, cuts, left);
}

INSTANTIATE_TEST_SUITE_P(Update, PowerCut, ::testing::Values(CutCase{"CopyExit131", 131}, CutCase{"UnpackExit130", 130}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_faults
