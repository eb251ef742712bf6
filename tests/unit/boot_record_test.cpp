// SPDX-License-Identifier: MIT
// The boot-check record: version packing, the plugin-mode gate and removal of
// the record after a failed boot.

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "test_support.h"

namespace {

using kestal_test::DirsTest;
using kestal_test::exists;
using kestal_test::read_file;
using kestal_test::write_file;

TEST(Versions, PackAndCompareWithTheBuiltInVersion) {
    struct Case {
        const char* text;
        // One byte per piece, the first piece highest. Missing pieces count as 0, so "4.10" is 4,
        // 10, 0, 0 and packs to 0x040a0000.
        std::uint32_t packed;
        int order;  // sign of compare_versions(text, "4.9.08.2")
    };
    // The rows that start with 255 have the top bit set, so they rank as newer only if packed
    // values are compared as unsigned numbers. "5" beats a four-piece version because its first
    // byte already decides.
    const Case cases[] = {
        {"4.9.08.2", 0x04090802u, 0},
        {"4.9.8.2", 0x04090802u, 0},
        {"4.9.264.2", 0x04090802u, 0},  // 264 modulo 256
        {"4.9.08.1", 0x04090801u, -1},
        {"4.9.08", 0x04090800u, -1},
        {"", 0u, -1},
        {"...", 0u, -1},
        {"4.10", 0x040a0000u, 1},
        {"5", 0x05000000u, 1},
        {"4.9.08.2.1", 0x04090802u, 0},  // a fifth piece does not count
        {"255.0.0.0", 0xff000000u, 1},
        {"255.255.255.255", 0xffffffffu, 1},
        {"4.9.08.2a", 0x04090845u, 1},  // 2 * 10 + ('a' - '0') = 69
        {"..4..9..", 0x04090000u, -1},  // empty pieces are skipped
        {"4.9.8.\xff", 0x040908cfu, 1},   // 0xff - '0' = 207
        {"\xc3\xa9.9.8.2", 0x37090802u, 1},  // (0xc3 - 48) * 10 + (0xa9 - 48) = 1591, modulo 256 = 55
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A writable copy, so that the check after parse_version would notice a parser that cuts
        // the text at its dots. The longest text has 15 characters and fits whole.
        char text[64];
        std::snprintf(text, sizeof text, "%s", c.text);
        EXPECT_EQ(kestal::parse_version(text), c.packed);
        EXPECT_STREQ(text, c.text) << "the text must be left unchanged";
        const int order = kestal::compare_versions(text, kestal::kBootCheckVersion);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((order > 0) - (order < 0), c.order);
        // Swapping the arguments must flip the sign, and equal versions must stay at 0.
        const int reverse = kestal::compare_versions(kestal::kBootCheckVersion, text);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order);
    }
}

// Adds nothing to DirsTest; it groups these tests, which take their paths and dirs_ from that
// base.
class BootRecordTest : public DirsTest {};

// The version is judged before plugindata. A record without a version string gives mode 0 and
// stays, an older version gives 0 and is deleted whatever else it holds, and for an equal or newer
// one plugindata must be 1 or true to give mode 1.
TEST_F(BootRecordTest, GateDecidesPluginModeAndRemovesOlderRecords) {
    struct Case {
        const char* label;
        std::optional<std::string> record;  // nullopt: no record file
        int mode;
        bool remains;
    };
    const Case cases[] = {
        {"no record", std::nullopt, 0, false},
        {"empty file", "", 0, true},
        {"not JSON", "{\"version\":\"4.9.08.2\",", 0, true},
        {"no version", R"({"plugindata":1})", 0, true},
        {"version a number", R"({"version":4,"plugindata":1})", 0, true},
        {"older 4.9.08.1", R"({"version":"4.9.08.1","plugindata":1})", 0, false},
        {"older 4.9.08", R"({"version":"4.9.08","plugindata":1})", 0, false},
        {"older empty version", R"({"version":"","plugindata":1})", 0, false},
        {"older without plugindata", R"({"version":"1.0"})", 0, false},
        {"equal, plugindata 1", R"({"version":"4.9.08.2","plugindata":1})", 1, true},
        {"4.9.8.2, plugindata 1", R"({"version":"4.9.8.2","plugindata":1})", 1, true},
        {"4.9.264.2, plugindata 1", R"({"version":"4.9.264.2","plugindata":1})", 1, true},
        {"4.10, plugindata 1", R"({"version":"4.10","plugindata":1})", 1, true},
        {"5, plugindata 1", R"({"version":"5","plugindata":1})", 1, true},
        {"4.9.08.2.1, plugindata 1", R"({"version":"4.9.08.2.1","plugindata":1})", 1, true},
        {"255.0.0.0, plugindata 1", R"({"version":"255.0.0.0","plugindata":1})", 1, true},
        {"newer, plugindata 0", R"({"version":"4.10","plugindata":0})", 0, true},
        {"plugindata true", R"({"version":"4.9.08.2","plugindata":true})", 1, true},
        {"plugindata 2", R"({"version":"4.9.08.2","plugindata":2})", 0, true},
        {"plugindata 0", R"({"version":"4.9.08.2","plugindata":0})", 0, true},
        {"plugindata \"1\"", R"({"version":"4.9.08.2","plugindata":"1"})", 0, true},
        {"plugindata missing", R"({"version":"4.9.08.2","luadata":1})", 0, true},
        {"other letter case", R"({"VERSION":"4.9.08.2","PluginData":1})", 1, true},
        {"two plugindata, 0 first", R"({"version":"4.9.08.2","plugindata":0,"plugindata":1})", 0, true},
        {"two versions, older first", R"({"version":"4.9.08.1","version":"4.9.08.2","plugindata":1})", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A record kept by the previous row would otherwise be found by this one.
        kestal_test::empty_dir(data_dir_);
        // An absent record and an empty one differ: nullopt writes no file, while "" writes one of
        // zero bytes that must survive.
        if (c.record) write_file(record_path_, *c.record);

        testing::internal::CaptureStdout();
        EXPECT_EQ(kestal::boot_record_plugin_mode(dirs_), c.mode);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (c.remains) {
            EXPECT_EQ(read_file(record_path_), c.record) << "the record must stay unchanged";
        } else {
            // The whole directory is checked, so a leftover under another name would fail as well.
            EXPECT_TRUE(kestal_test::list_dir(data_dir_).empty()) << "no record may be left or created";
        }
    }
}

// Unlike the plugin-mode gate, clearing does not depend on the content: broken JSON and an empty
// file are removed like a valid record. The result is 1 when a record was removed and 0 when not.
TEST_F(BootRecordTest, ClearRemovesAnyReadableRecord) {
    struct Case {
        const char* label;
        // Sets up the record path for one row; a function rather than a text, so that a row can
        // put a directory there.
        std::function<void(const std::string& path)> plant;
        int result;
        bool remains;
    };
    const Case cases[] = {
        {"no record", [](const std::string&) {}, 0, false},
        {"valid record", [](const std::string& p) { write_file(p, R"({"version":"4.9.08.2","plugindata":1})"); },
         1, false},
        {"invalid JSON", [](const std::string& p) { write_file(p, "not json"); }, 1, false},
        {"empty file", [](const std::string& p) { write_file(p, ""); }, 1, false},
        {"directory in its place", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kestal_test::empty_dir(data_dir_);
        c.plant(record_path_);
        EXPECT_EQ(kestal::clear_boot_record(dirs_), c.result);
        EXPECT_EQ(exists(record_path_), c.remains);
    }
}

// Runs `fn` in a child process that cannot bypass file permissions: as root,
// the child first becomes the unprivileged user 65534. Returns fn's result, or
// -1 when privileges could not be dropped.
int run_without_privileges(const std::function<int()>& fn) {
    // Text still in the stdout buffer would be copied into the child by fork and could be printed
    // twice.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The order matters: setgroups and setgid need root, so they must come before setuid gives
        // it up. Exit code 100 marks a failed drop, so fn must not return 100 itself, and its
        // result must fit in an exit code, 0 to 255.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(100);
        }
        ::_exit(fn());
    }
    const int status = kestal_test::wait_status(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
    return WEXITSTATUS(status);
}

TEST_F(BootRecordTest, ClearReportsNothingRemovedWhenTheRecordCannotBeReadOrRemoved) {
    // The unprivileged child must be able to reach the data directory.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    struct Case {
        const char* label;
        mode_t record_mode;
        // Unlinking needs write permission on the directory, not on the file, so 0555 blocks the
        // removal of a readable record.
        mode_t data_dir_mode;
        bool readable;
    };
    const Case cases[] = {
        {"record not readable", 0000, 0755, false},
        {"data directory read-only", 0644, 0555, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The record is written before the directory mode changes, since a test run without root
        // could not create it in a 0555 directory.
        write_file(record_path_, R"({"version":"4.9.08.2","plugindata":1})", c.record_mode);
        ASSERT_EQ(::chmod(data_dir_.c_str(), c.data_dir_mode), 0);
        const std::string record = record_path_;
        const kestal::Dirs dirs = dirs_;
        // Result: clear_boot_record's value, plus 2 when the child could read the record.
        const int outcome = run_without_privileges([&] {
            // access checks the real user id, which setuid called by root changes too, so the
            // answer holds for the unprivileged user. Adding 2 keeps both facts apart: 3 would
            // mean readable and removed.
            const int readable = ::access(record.c_str(), R_OK) == 0 ? 2 : 0;
            return kestal::clear_boot_record(dirs) + readable;
        });
        // Permissions come back before the skip and the checks below, which may leave the test or
        // need to read and unlink the record.
        ASSERT_EQ(::chmod(data_dir_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(record_path_.c_str(), 0644), 0);
        if (outcome < 0) GTEST_SKIP() << "cannot drop privileges here";
        // clear_boot_record must give 0 in both rows, so what remains is the 2 for readability,
        // which also proves that the row's modes took effect.
        EXPECT_EQ(outcome, c.readable ? 2 : 0);
        EXPECT_EQ(read_file(record_path_), R"({"version":"4.9.08.2","plugindata":1})");
        ASSERT_EQ(::unlink(record_path_.c_str()), 0);
    }
}

}  // namespace
