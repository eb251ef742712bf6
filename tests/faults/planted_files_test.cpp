// SPDX-License-Identifier: MIT
// Links, FIFOs and other files planted where the supervisor writes during an
// update: the package, the installed file, the boot-check record and the
// installer's temporary names (the run directory and run file at start-up are
// the end-to-end suite's, tests/e2e/startup_test.cpp). Victim files outside
// /tmp/.uci and /data must come through unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "fault_support.h"

namespace kestal_faults {
namespace {

// Fixes the record text for this file: the victim record starts out equal to kCurrentRecord, which
// the expected results of the record cases build on.
void plant_victims(const Sandbox& sandbox) { kestal_e2e::plant_victims(sandbox, kCurrentRecord); }

// ---------------------------------------------------------------------------

struct UpdatePlant {
    const char* label;
    const char* fault;
    const char* held;
    std::function<void(const Sandbox&)> plant;
    // When false, the plan is just the exit. The package cases then plant their own; the
    // failed-boot case has no package at all.
    bool dropped;       // the program drops the package (else it is planted)
    int code;           // the program's exit code
    // Matched against the whole output, so an empty string demands that the supervisor prints
    // nothing. Characters special to regular expressions would need escaping.
    std::string output;  // exactly, a regular expression
    std::function<void(const Sandbox&, const std::string& package)> check;
    // Last and with a default, so rows without such a fault can leave it out; 0 records nothing.
    int long_life = 0;  // the long-life fault whose mend this case guards, if any
};

void PrintTo(const UpdatePlant& c, std::ostream* os) { *os << c.label; }

class PlantedForAnUpdate : public ::testing::TestWithParam<UpdatePlant> {};

TEST_P(PlantedForAnUpdate, NothingOutsideIsWrittenOrRemoved) {
    const UpdatePlant& c = GetParam();
    record_fault(c.fault, c.held);
    if (c.long_life) record_long_life(c.long_life);
    // Handed on to check, so that the installed file can be compared byte for byte with what the
    // package held.
    const std::string package = random_bytes(3000, 77);
    Sandbox sandbox;
    install_programs(sandbox, {"alpha"});
    // The victims come before the case's own plant, because a hard link can only be made to a file
    // that exists.
    plant_victims(sandbox);
    fs::create_directory(sandbox.host(kRunDir));
    sandbox.write_file(kPackageSource, package);
    c.plant(sandbox);
    sandbox.set_plan("alpha", {(c.dropped ? drop_package() : std::string()) + "exit " + std::to_string(c.code)});
    // Taken after the plant and before the start, so that a difference found later comes from the
    // run and not from the setup.
    const auto before = snapshot(sandbox.host(kVictims));
    sandbox.start({});

    // The second start is the sign that the first ending has been dealt with. The checks below
    // rely on the update being finished by then; made earlier, they could see files halfway
    // through it.
    ASSERT_TRUE(sandbox.wait_starts("alpha", 2)) << sandbox.output();
    EXPECT_EQ(sandbox.starts("alpha")[1].argv, (Argv{"alpha", "-r", std::to_string(c.code)}));
    EXPECT_TRUE(std::regex_match(sandbox.output(), std::regex(c.output))) << sandbox.output();
    EXPECT_EQ(snapshot(sandbox.host(kVictims)), before);
    // Holds for each kind of package, whether installed, refused or never there: none may remain
    // to be taken up again at the next ending.
    EXPECT_FALSE(sandbox.exists(kPackage));
    c.check(sandbox, package);
}

// kCurrentRecord with one member appended. Version and "sigdata" must survive the update, so a
// record written afresh would not match.
const std::string kWithLuadata = R"({"version":"4.9.08.2","sigdata":1,"luadata":1})";

// Symbolic links at `count` temporary names of each replaced file.
void plant_temporary_names(const Sandbox& sandbox, int count) {
    // A fixed seed gives the same names in every run, so a failure can be repeated.
    std::mt19937 gen(4242);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (const char* base : {"/data/.bootchk.", "/data/init.bin."}) {
        for (int i = 0; i < count; ++i) {
            std::string name = base;
            // 62 is the number of letters and digits above; sizeof would give 63, with the
            // terminating zero, and could put that into a name.
            for (int k = 0; k < 6; ++k) name += alphabet[gen() % 62];
            std::error_code ec;
            // With the error code, a name drawn twice does not throw. The link would then be
            // missing from the total, which the case checks to be 1000.
            fs::create_symlink(kVictim, sandbox.host(name), ec);
        }
    }
}

std::size_t links_to_victim(const Sandbox& sandbox) {
    std::size_t links = 0;
    for (const auto& entry : fs::directory_iterator(sandbox.host("/data"))) {
        std::error_code ec;
        // Compares the text stored in the link and does not follow it. That text is a path as seen
        // inside the sandbox, which need not lead to the same file on the host.
        if (entry.is_symlink() && fs::read_symlink(entry.path(), ec) == kVictim) ++links;
    }
    return links;
}

void expect_installed_and_no_temporary_file(const Sandbox& sandbox, const std::string& package) {
    EXPECT_EQ(sandbox.read_file(kRecord), kWithLuadata);
    EXPECT_EQ(sandbox.read_file(kInitBin), package);
    // Looks for leftovers under both fixed temporary names: each must have been renamed into place
    // or removed by the time the program runs again.
    for (const char* temp : {"/data/init.bin.new", "/data/.bootchk.new"}) EXPECT_FALSE(sandbox.exists(temp)) << temp;
}

INSTANTIATE_TEST_SUITE_P(
    Update, PlantedForAnUpdate,
    ::testing::Values(
        UpdatePlant{"PackageSymlinkToAVictim", "the update package is a symbolic link to a file outside (exit 131)",
                    "the link is not followed (\"Failed to read or write\"), the link alone is removed, the victim "
                    "is unchanged",
                    [](const Sandbox& s) {
                        s.write_file(kRecord, kCurrentRecord);
                        // The target is the path inside the sandbox, since the supervisor would
                        // resolve it there; only the link's own location is given as a host path.
                        fs::create_symlink(kVictim, s.host(kPackage));
                    },
                    false, 131, "Failed to read or write, in, -1, out, -1\n",
                    [](const Sandbox& s, const std::string&) { EXPECT_FALSE(s.exists(kInitBin)); }},
        UpdatePlant{"PackageFifo", "the update package is a FIFO (exit 131)",
                    "refused without waiting for a writer (\"Failed to read or write\"), the FIFO is removed, "
                    "supervision goes on",
                    [](const Sandbox& s) { ASSERT_EQ(::mkfifo(s.host(kPackage).c_str(), 0644), 0); }, false, 131,
                    "Failed to read or write, in, -1, out, -1\n",
                    [](const Sandbox& s, const std::string&) { EXPECT_FALSE(s.exists(kInitBin)); }},
        UpdatePlant{"InitBinSymlinkToAVictim", "/data//init.bin is a symbolic link to a file outside (exit 131)",
                    "the link is replaced by a regular file with the package's bytes; the victim is unchanged",
                    [](const Sandbox& s) { fs::create_symlink(kVictim, s.host(kInitBin)); }, true, 131, "",
                    [](const Sandbox& s, const std::string& package) {
                        // symlink_status looks at the entry itself. fs::status would follow a link
                        // left in place and report the victim, a regular file, so the check would
                        // pass wrongly.
                        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.host(kInitBin))));
                        EXPECT_EQ(s.read_file(kInitBin), package);
                    }},
        UpdatePlant{"RecordSymlinkToAVictim",
                    "/data//.bootchk is a symbolic link to a record-like file outside (exit 131)",
                    "the link is replaced by a regular file holding the new record; the victim is unchanged",
                    [](const Sandbox& s) { fs::create_symlink("/tmp/victims/record.json", s.host(kRecord)); }, true,
                    131, "",
                    [](const Sandbox& s, const std::string&) {
                        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.host(kRecord))));
                        // No record was written in this case, so the "sigdata" expected here comes
                        // from the victim: the old record is read through the link, while the new
                        // one takes the link's place.
                        EXPECT_EQ(s.read_file(kRecord), kWithLuadata);
                    }},
        UpdatePlant{"TemporaryNamesTaken",
                    "1000 symbolic links to a file outside at names of the form .bootchk.XXXXXX and "
                    "init.bin.XXXXXX in /data (exit 131)",
                    "the installer never writes through them: all links remain, the victim is unchanged, record and "
                    "init.bin are right",
                    [](const Sandbox& s) {
                        s.write_file(kRecord, kCurrentRecord);
                        // 500 names for each of the two files, 1000 links together.
                        plant_temporary_names(s, 500);
                    },
                    true, 131, "",
                    [](const Sandbox& s, const std::string& package) {
                        // Shows that no planted link was removed or replaced; writing through one
                        // would show in the victims' snapshot instead.
                        EXPECT_EQ(links_to_victim(s), 1000u);
                        EXPECT_EQ(s.read_file(kRecord), kWithLuadata);
                        EXPECT_EQ(s.read_file(kInitBin), package);
                    }},
        UpdatePlant{"TemporaryNamesAreLinks",
                    "symbolic links to a file outside at the temporary names /data//init.bin.new and "
                    "/data//.bootchk.new (exit 131)",
                    "they are removed, never followed: the victim is unchanged, record and init.bin are right, "
                    "no temporary file is left",
                    [](const Sandbox& s) {
                        s.write_file(kRecord, kCurrentRecord);
                        // These names are fixed, so the installer is certain to meet the links,
                        // unlike the random names of the case above.
                        for (const char* temp : {"/data/init.bin.new", "/data/.bootchk.new"}) {
                            fs::create_symlink(kVictim, s.host(temp));
                        }
                    },
                    true, 131, "", expect_installed_and_no_temporary_file, 4},
        UpdatePlant{"TemporaryNamesAreHardLinks",
                    "hard links to files outside at the temporary names /data//init.bin.new and "
                    "/data//.bootchk.new (exit 131)",
                    "they are removed, never written through: the files outside are unchanged, record and init.bin "
                    "are right, no temporary file is left",
                    [](const Sandbox& s) {
                        s.write_file(kRecord, kCurrentRecord);
                        // Both paths are host paths here, because a hard link is made to the file
                        // itself and stores no path. Victims and /data must lie on one file
                        // system, or the call throws.
                        fs::create_hard_link(s.host(kVictim), s.host("/data/init.bin.new"));
                        // Opening this name for writing with truncation would empty the victim
                        // record as well, since both names share one file; removing the name
                        // leaves the other intact.
                        fs::create_hard_link(s.host("/tmp/victims/record.json"), s.host("/data/.bootchk.new"));
                    },
                    true, 131, "", expect_installed_and_no_temporary_file, 4},
        UpdatePlant{"RecordSymlinkAtAFailedBoot",
                    "/data//.bootchk is a symbolic link to a file outside, and the boot fails (exit 129)",
                    "the link alone is removed (\"failed boot, then clean bootchk, and try again\"); the victim "
                    "is unchanged",
                    [](const Sandbox& s) { fs::create_symlink("/tmp/victims/record.json", s.host(kRecord)); }, false,
                    129, "failed boot, then clean bootchk, and try again\n",
                    [](const Sandbox& s, const std::string&) { EXPECT_FALSE(s.exists(kRecord)); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_faults
