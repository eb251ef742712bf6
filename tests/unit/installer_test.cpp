// SPDX-License-Identifier: MIT
// The update installer: what each update code does with the package and the
// boot-check record, and the two file writers it uses.

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/installer.h"
#include "test_support.h"

namespace {

using kestal_test::exists;
using kestal_test::file_mode;
using kestal_test::list_dir;
using kestal_test::read_file;
using kestal_test::ScopedCwd;
using kestal_test::ScopedUmask;
using kestal_test::TempDir;
using kestal_test::write_file;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Bytes that a text-mode copy or a string copy would spoil.
const std::string kPackage("\x1f\x8b\x08\0pkg\r\n\xff\0end", 14);

// The unpack tool lives in the working directory: a stub there records its
// arguments, one per line.
class InstallerTest : public kestal_test::DirsTest {
protected:
    void SetUp() override {
        DirsTest::SetUp();
        ASSERT_EQ(::mkdir(tool_dir_.c_str(), 0755), 0);
        // The stub unpacks nothing, so after code 130 the data directory is expected to hold the
        // record alone.
        kestal_test::write_script(tool_dir_ + "m01_load", "printf '%s\\n' \"$@\" > '" + args_path_ + "'\n");
    }

    // The text the stub leaves when it is called as m01_load tar -zxf PACKAGE -C DATADIR. Every
    // argument ends in a newline, so a missing, extra or reordered argument changes the
    // comparison.
    std::string unpack_args() const {
        return "tar\n-zxf\n" + package_path_ + "\n-C\n" + data_dir_ + "\n";
    }

    // tmp_ belongs to the base class and is therefore constructed before these initialisers use
    // it. The trailing slash lets file names be appended directly.
    std::string tool_dir_ = tmp_ / "tool/";
    std::string args_path_ = tmp_ / "m01_load.args";
};

TEST_F(InstallerTest, EachCodeInstallsThePackageAndExtendsTheRecord) {
    struct Case {
        std::optional<std::string> before;  // nullopt: no record
        int code;
        const char* after;
    };
    const Case cases[] = {
        {std::nullopt, 130, R"({"version":"4.9.08.2","plugindata":1})"},
        {std::nullopt, 131, R"({"version":"4.9.08.2","luadata":1})"},
        {std::nullopt, 132, R"({"version":"4.9.08.2","sigdata":1})"},
        {R"({"version":"4.9.08.2","plugindata":1})", 131, R"({"version":"4.9.08.2","plugindata":1,"luadata":1})"},
        {R"({"version":"4.9.08.2","sigdata":1})", 132, R"({"version":"4.9.08.2","sigdata":1,"sigdata":1})"},
        {R"({"version":4})", 130, R"({"version":4,"version":"4.9.08.2","plugindata":1})"},
        {R"({ "version" : "4.9.08.1",  "x" : [1, 2] })", 131, R"({"version":"4.9.08.1","x":[1,2],"luadata":1})"},
        {"not JSON {", 131, R"({"version":"4.9.08.2","luadata":1})"},
        {"", 132, R"({"version":"4.9.08.2","sigdata":1})"},
        {R"([{"version":"4.9.08.2"}])", 130, R"({"version":"4.9.08.2","plugindata":1})"},
    };
    ScopedCwd cwd(tool_dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " on " + c.before.value_or("no record"));
        kestal_test::empty_dir(data_dir_);
        ::unlink(args_path_.c_str());
        if (c.before) write_file(record_path_, *c.before);
        write_file(package_path_, kPackage);

        CaptureStdout();
        kestal_test::install_update(c.code, dirs_);
        EXPECT_EQ(GetCapturedStdout(), "");

        EXPECT_EQ(read_file(record_path_), std::string(c.after));
        EXPECT_FALSE(exists(package_path_)) << "the package must be consumed";
        std::vector<std::string> expected_files = {".bootchk"};
        if (c.code == 131) expected_files.push_back("init.bin");
        if (c.code == 132) expected_files.push_back("m01_sig.bin");
        EXPECT_EQ(list_dir(data_dir_), expected_files) << "nothing else, no temporary file, may be left";
        if (c.code == 130) {
            EXPECT_EQ(read_file(args_path_), unpack_args());
        } else {
            EXPECT_FALSE(exists(args_path_)) << "the unpack tool must run for code 130 only";
            EXPECT_EQ(read_file(data_dir_ + expected_files[1]), kPackage);
        }
    }
}

TEST_F(InstallerTest, WithoutAPackageNothingChanges) {
    const std::string record = R"({"version":"4.9.08.1","sigdata":1})";
    ScopedCwd cwd(tool_dir_);
    for (int code : {130, 131, 132}) {
        SCOPED_TRACE(code);
        write_file(record_path_, record);
        CaptureStdout();
        kestal_test::install_update(code, dirs_);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(read_file(record_path_), record);
        EXPECT_EQ(list_dir(data_dir_), std::vector<std::string>{".bootchk"});
        EXPECT_FALSE(exists(args_path_));
    }
}

TEST_F(InstallerTest, MissingUnpackToolStillRecordsTheUpdate) {
    const std::string empty_dir = tmp_ / "empty/";
    ASSERT_EQ(::mkdir(empty_dir.c_str(), 0755), 0);
    write_file(package_path_, kPackage);
    {
        ScopedCwd cwd(empty_dir);
        CaptureStderr();  // the shell's complaint
        kestal_test::install_update(130, dirs_);
        GetCapturedStderr();
    }
    EXPECT_EQ(read_file(record_path_), R"({"version":"4.9.08.2","plugindata":1})");
    EXPECT_FALSE(exists(package_path_));
}

// An unpack killed at its limit never switches plugin mode on: no member,
// and the record is written only when something else in it changed.
TEST_F(InstallerTest, AKilledUnpackAddsNoMemberAndWritesTheRecordOnlyIfItChanged) {
    struct Case {
        const char* label;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"no record: its version is new", std::nullopt, R"({"version":"4.9.08.2"})"},
        {"a record with a version: left as it is", R"({"version":"4.9.08.2","luadata":1})",
         R"({"version":"4.9.08.2","luadata":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink(record_path_.c_str());
        if (c.before) write_file(record_path_, *c.before);
        struct stat before {};
        ::stat(record_path_.c_str(), &before);
        write_file(package_path_, kPackage);
        auto installation = std::make_unique<kestal::Installation>();
        ASSERT_TRUE(kestal::begin_installation(130, dirs_, installation.get()));
        EXPECT_NE(std::string(installation->command).find("tar -zxf " + package_path_), std::string::npos);
        kestal::finish_installation(installation.get(), false, dirs_);
        EXPECT_EQ(read_file(record_path_), c.after);
        EXPECT_FALSE(exists(package_path_));
        if (c.before) {
            struct stat after {};
            ::stat(record_path_.c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged record is not rewritten";
        }
    }
}

// The record claims only what is in place: a copy that fails (a directory
// stands at its temporary name) adds no member, and the record is written
// only when something else in it changed.
TEST_F(InstallerTest, AFailedCopyAddsNoMemberAndWritesTheRecordOnlyIfItChanged) {
    struct Case {
        int code;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {131, std::nullopt, R"({"version":"4.9.08.2"})"},
        {132, std::nullopt, R"({"version":"4.9.08.2"})"},
        {131, R"({"version":"4.9.08.2","plugindata":1})", R"({"version":"4.9.08.2","plugindata":1})"},
        {132, R"({"version":"4.9.08.2","sigdata":1})", R"({"version":"4.9.08.2","sigdata":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " on " + c.before.value_or("no record"));
        kestal_test::empty_dir(data_dir_);
        if (c.before) write_file(record_path_, *c.before);
        struct stat before {};
        ::stat(record_path_.c_str(), &before);
        const std::string target = data_dir_ + (c.code == 131 ? "/init.bin" : "/m01_sig.bin");
        ASSERT_EQ(::mkdir((target + ".new").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((target + ".new/inside").c_str(), 0755), 0);
        write_file(package_path_, kPackage);

        CaptureStdout();
        kestal_test::install_update(c.code, dirs_);
        const std::string out = GetCapturedStdout();
        EXPECT_TRUE(std::regex_match(out, std::regex("Failed to read or write, in, [0-9]+, out, -1\n"))) << out;
        EXPECT_EQ(read_file(record_path_), c.after);
        EXPECT_FALSE(exists(target));
        EXPECT_FALSE(exists(package_path_)) << "the package is consumed all the same";
        if (c.before) {
            struct stat after {};
            ::stat(record_path_.c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged record is not rewritten";
        }
    }
}

// All descriptors but `free_count` taken, under a small soft limit, for the
// life of the object.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int free_count) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit small = saved_;
        small.rlim_cur = 128;
        ::setrlimit(RLIMIT_NOFILE, &small);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < free_count && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorShortage() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    struct rlimit saved_ {};
    std::vector<int> taken_;
};

// A file that cannot be opened for want of a descriptor is named with the
// reason, each after the line it belongs to. A record that cannot be read so
// is left as it was, even when it could be written again by the end; a copy
// that fails so adds no member.
TEST_F(InstallerTest, ADescriptorShortageNamesTheFileAndLeavesTheRecord) {
    struct Case {
        const char* label;
        int free_count;
        bool through_finish;  // the shortage lasts until the record is written
        std::optional<std::string> before;
        std::string output;  // a pattern; IN stands for the source's descriptor
        std::optional<std::string> after;
    };
    const std::string too_many = ": Too many open files\n";
    const std::string data_dir_name = data_dir_.substr(0, data_dir_.size() - 1);
    const Case cases[] = {
        {"none free while reading: record left", 0, false, R"({"version":"4.9.08.2","plugindata":1})",
         "cannot open " + record_path_ + too_many + "Failed to read or write, in, -1, out, -1\n" + "cannot open " +
             package_path_ + too_many,
         R"({"version":"4.9.08.2","plugindata":1})"},
        {"one free: the copy's directory, then the record's temporary file", 1, true, std::nullopt,
         "Failed to read or write, in, IN, out, -1\ncannot open " + data_dir_name + too_many + "cannot open " +
             record_path_ + ".new" + too_many,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kestal_test::empty_dir(data_dir_);
        if (c.before) write_file(record_path_, *c.before);
        write_file(package_path_, kPackage);
        auto installation = std::make_unique<kestal::Installation>();

        CaptureStdout();
        {
            std::optional<DescriptorShortage> shortage(std::in_place, c.free_count);
            ASSERT_TRUE(kestal::begin_installation(131, dirs_, installation.get()));
            if (!c.through_finish) shortage.reset();
            kestal::finish_installation(installation.get(), true, dirs_);
        }
        const std::string out = GetCapturedStdout();
        std::string pattern;
        for (char ch : c.output) {
            if (std::strchr(".()[]*+?\\^$|{}", ch)) pattern += '\\';
            pattern += ch;
        }
        pattern = std::regex_replace(pattern, std::regex("IN"), "[0-9]+");
        EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << out;
        EXPECT_EQ(read_file(record_path_), c.after);
        EXPECT_FALSE(exists(data_dir_ + "init.bin"));
        EXPECT_FALSE(exists(package_path_));
    }
}

TEST_F(InstallerTest, MissingDataDirectoryReportsTheCopyAndConsumesThePackage) {
    const std::string missing = tmp_ / "nodata/";
    const kestal::Dirs dirs{run_dir_.c_str(), missing.c_str()};
    write_file(package_path_, kPackage);
    CaptureStdout();
    kestal_test::install_update(131, dirs);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("Failed to read or write, in, [0-9]+, out, -1\n"))) << out;
    EXPECT_FALSE(exists(package_path_));
    EXPECT_FALSE(exists(missing));
}

// The package check, on the status of the opened descriptor: a regular file
// with one link, owned by the supervisor's user (root on the device) or by
// the user of the row that asked.
TEST(PackageCheck, AcceptsOnlyARegularFileWithOneLinkOfRootOrTheRowsUser) {
    const uid_t self = ::geteuid();
    const uid_t row_user = self + 4001;
    const uid_t stranger = self + 4002;
    struct Case {
        const char* label;
        mode_t type;
        nlink_t links;
        uid_t uid;
        uid_t owner;  // the row's user, 0: root only
        bool accepted;
    };
    const Case cases[] = {
        {"root's own file, root rows", S_IFREG, 1, self, 0, true},
        {"root's own file, a user's row", S_IFREG, 1, self, row_user, true},
        {"the row user's file", S_IFREG, 1, row_user, row_user, true},
        {"a user's file, root rows", S_IFREG, 1, row_user, 0, false},
        {"another user's file", S_IFREG, 1, stranger, row_user, false},
        {"root's file with a second link", S_IFREG, 2, self, row_user, false},
        {"the row user's file with a second link", S_IFREG, 2, row_user, row_user, false},
        {"no link left", S_IFREG, 0, row_user, row_user, false},
        {"a FIFO", S_IFIFO, 1, row_user, row_user, false},
        {"a character device", S_IFCHR, 1, self, row_user, false},
        {"a block device", S_IFBLK, 1, self, 0, false},
        {"a directory", S_IFDIR, 1, row_user, row_user, false},
        {"a symbolic link", S_IFLNK, 1, row_user, row_user, false},
        {"a socket", S_IFSOCK, 1, row_user, row_user, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        struct stat st {};
        st.st_mode = c.type | 0644;
        st.st_nlink = c.links;
        st.st_uid = c.uid;
        EXPECT_EQ(kestal::package_acceptable(st, c.owner), c.accepted);
    }
}

// open_package judges what it opened: links are never followed, a FIFO
// never stalls it, and whatever is refused leaves no descriptor open.
TEST_F(InstallerTest, OpenPackageJudgesTheDescriptorItOpened) {
    struct Case {
        const char* label;
        std::function<void(const std::string&)> plant;
        int error;  // 0: accepted
    };
    const std::string elsewhere = tmp_ / "elsewhere";
    write_file(elsewhere, kPackage);
    const Case cases[] = {
        {"a regular file", [](const std::string& p) { write_file(p, kPackage); }, 0},
        {"a symbolic link to a regular file",
         [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); }, ELOOP},
        {"a hard link", [&](const std::string& p) { ASSERT_EQ(::link(elsewhere.c_str(), p.c_str()), 0); }, EPERM},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, EPERM},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, EPERM},
        {"nothing", [](const std::string&) {}, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kestal_test::empty_dir(run_dir_);
        c.plant(package_path_);
        if (HasFatalFailure()) return;
        const int before = ::open("/dev/null", O_RDONLY);
        ::close(before);
        errno = 0;
        const int fd = kestal::open_package(package_path_.c_str(), 0);
        if (c.error == 0) {
            EXPECT_GE(fd, 0);
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            const int after = ::open("/dev/null", O_RDONLY);
            EXPECT_EQ(after, before) << "a refused package's descriptor was left open";
            ::close(after);
        }
    }
}

// A package of the row's user: for 130 the command names its checked
// descriptor, which stays the file checked when another is renamed over
// its name; for 131 another user's is refused, removed, and earns nothing.
TEST_F(InstallerTest, APackageOfTheRowsUserIsReadThroughItsCheckedDescriptor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the package to a user";
    constexpr uid_t kUser = 4001;
    write_file(package_path_, kPackage);
    ASSERT_EQ(::chown(package_path_.c_str(), kUser, kUser), 0);
    struct stat checked {};
    ASSERT_EQ(::stat(package_path_.c_str(), &checked), 0);
    auto installation = std::make_unique<kestal::Installation>();
    ASSERT_TRUE(kestal::begin_installation(130, dirs_, installation.get(), kUser));
    EXPECT_EQ(std::string(installation->command), "./m01_load tar -zxf /proc/self/fd/3 -C " + data_dir_);
    EXPECT_TRUE(installation->command_uses_fd);
    write_file(run_dir_ + "swapped", "swapped in");
    ASSERT_EQ(::rename((run_dir_ + "swapped").c_str(), package_path_.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(installation->package_fd, &st), 0);
    EXPECT_EQ(st.st_ino, checked.st_ino);
    kestal::finish_installation(installation.get(), true, dirs_);
    EXPECT_EQ(installation->package_fd, -1);
    EXPECT_EQ(read_file(record_path_), R"({"version":"4.9.08.2","plugindata":1})");
    EXPECT_EQ(file_mode(record_path_) & 022, 0) << "the record of a user's update is root's alone";

    for (int code : {130, 131}) {
        SCOPED_TRACE(code);
        kestal_test::empty_dir(data_dir_);
        write_file(package_path_, kPackage);
        ASSERT_EQ(::chown(package_path_.c_str(), kUser + 1, kUser + 1), 0);
        CaptureStdout();
        ASSERT_TRUE(kestal::begin_installation(code, dirs_, installation.get(), kUser));
        EXPECT_EQ(std::string(installation->command), "");
        kestal::finish_installation(installation.get(), true, dirs_);
        EXPECT_EQ(GetCapturedStdout(), code == 131 ? "Failed to read or write, in, -1, out, -1\n" : "");
        EXPECT_EQ(read_file(record_path_), R"({"version":"4.9.08.2"})");
        EXPECT_FALSE(exists(package_path_));
        EXPECT_FALSE(exists(data_dir_ + "init.bin"));
    }
}

// A new file gets 0700 less the umask, and an existing one keeps its own mode whatever the umask
// is.
TEST(CopyFile, LeavesExactlyTheSourceBytesWithTheRightMode) {
    struct Case {
        const char* label;
        std::optional<std::string> old_content;  // nullopt: no file there yet
        mode_t old_mode;
        std::string source;
        mode_t mask;
        mode_t mode;
    };
    // The cast keeps the low eight bits of i * 7, so the data runs through all 256 byte values,
    // zero included; index 37 gives 259, stored as 3.
    std::string big(3000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // With umask 0277 a new file ends as 0700 & ~0277 = 0500. The last row shows that the umask is
    // not applied to an existing file: 0604 under 077 would otherwise become 0600.
    const Case cases[] = {
        {"new file", std::nullopt, 0, kPackage, 022, 0700},
        {"new file, umask 0277", std::nullopt, 0, kPackage, 0277, 0500},
        {"new empty file", std::nullopt, 0, "", 022, 0700},
        {"new file larger than one read", std::nullopt, 0, big, 022, 0700},
        {"shorter over longer", std::string(2000, 'o'), 0640, kPackage, 022, 0640},
        {"empty over longer", "old content", 0604, "", 077, 0604},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The destination has its own directory, so the listing at the end reveals a leftover
        // temporary file without the source getting in the way.
        ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
        const std::string src = dir / "package";
        const std::string dst = dir / "out/init.bin";
        write_file(src, c.source);
        if (c.old_content) write_file(dst, *c.old_content, c.old_mode);

        // Set only after the files are planted, so that the row's umask bears on copy_file and not
        // on the preparation.
        ScopedUmask mask(c.mask);
        CaptureStdout();
        EXPECT_EQ(kestal::copy_file(src.c_str(), dst.c_str()), 0);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(read_file(dst), c.source);
        EXPECT_EQ(file_mode(dst), c.mode);
        EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{"init.bin"});
    }
}

// Every refusal must return -1, print one message and leave the old content and mode in place.
TEST(CopyFile, RefusesWhatCannotBeCopiedAndLeavesTheDestination) {
    struct Case {
        const char* label;
        const char* plant;  // what is at the source path
        const char* message;
    };
    const Case cases[] = {
        {"symlink source", "symlink", "Failed to read or write, in, -1, out, -1\n"},
        {"missing source", "none", "Failed to read or write, in, -1, out, -1\n"},
        {"directory source", "dir", "Failed to read or write, in, -1, out, -1\n"},
        {"FIFO source", "fifo", "Failed to read or write, in, -1, out, -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
        const std::string src = dir / "package";
        const std::string dst = dir / "out/init.bin";
        // The link's target exists and is readable, so the symlink row can fail only because the
        // link itself is refused.
        write_file(dir / "real", kPackage);
        write_file(dst, "old", 0640);
        const std::string plant = c.plant;
        // "none" matches no branch and leaves the source path empty.
        if (plant == "symlink") {
            ASSERT_EQ(::symlink((dir / "real").c_str(), src.c_str()), 0);
        } else if (plant == "dir") {
            ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
        } else if (plant == "fifo") {
            // Nobody writes to this FIFO, so a plain blocking open for reading would hang here;
            // the row also requires copy_file to return at once.
            ASSERT_EQ(::mkfifo(src.c_str(), 0644), 0);
        }

        CaptureStdout();
        EXPECT_EQ(kestal::copy_file(src.c_str(), dst.c_str()), -1);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_EQ(read_file(dst), "old");
        EXPECT_EQ(file_mode(dst), 0640);
        EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{"init.bin"});
    }

    // Here the source is good and the destination's directory is missing, so the message carries a
    // real input descriptor. The package remains: removing it is install_update's work, not
    // copy_file's.
    TempDir dir;
    write_file(dir / "package", kPackage);
    CaptureStdout();
    EXPECT_EQ(kestal::copy_file((dir / "package").c_str(), (dir / "nodir/init.bin").c_str()), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("Failed to read or write, in, [0-9]+, out, -1\n"))) << out;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"package"});
}

TEST(WriteTextFile, WritesTheGivenLengthAndKeepsAnExistingMode) {
    struct Case {
        const char* label;
        std::optional<std::string> old_content;
        mode_t old_mode;
        mode_t mask;
        int len;
        const char* content;
        mode_t mode;
    };
    // New files start from 0666, not the 0700 of copy_file: 0666 & ~022 = 0644. A length of 3
    // writes just "abc", and a length of 0 empties the file but keeps its 0600, even under umask
    // 0.
    const Case cases[] = {
        {"new, umask 022", std::nullopt, 0, 022, 6, "abcdef", 0644},
        {"new, umask 0", std::nullopt, 0, 0, 6, "abcdef", 0666},
        {"new, umask 077", std::nullopt, 0, 077, 6, "abcdef", 0600},
        {"part of the text", std::nullopt, 0, 022, 3, "abc", 0644},
        {"over a longer file", std::string(500, 'x'), 0640, 022, 6, "abcdef", 0640},
        {"nothing over a file", "old", 0600, 0, 0, "", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / ".bootchk";
        if (c.old_content) write_file(path, *c.old_content, c.old_mode);
        ScopedUmask mask(c.mask);
        EXPECT_EQ(kestal::write_text_file(path.c_str(), "abcdef", c.len), 0);
        EXPECT_EQ(read_file(path), std::string(c.content));
        EXPECT_EQ(file_mode(path), c.mode);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{".bootchk"});
    }

    TempDir dir;
    EXPECT_EQ(kestal::write_text_file((dir / "nodir/.bootchk").c_str(), "abc", 3), -1);
}

// While another replacement holds the directory's lock (a second supervisor
// replacing the same file), both writers give up and leave the file alone:
// neither may remove or rename the other's unfinished file.
TEST(Replacement, GivesUpWhileAnotherReplacementHoldsTheDirectory) {
    TempDir dir;
    const std::string path = dir / ".bootchk";
    write_file(path, "old", 0640);
    write_file(dir / "package", kPackage);
    write_file(dir / ".bootchk.new", "the other writer's");
    // flock locks belong to the open file description, so this one conflicts with a descriptor the
    // writers open for themselves, even within one process.
    const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    // The writers must not wait for the lock: this same thread holds it, so a blocking attempt
    // would never return.
    EXPECT_EQ(kestal::write_text_file(path.c_str(), "new", 3), -1);
    CaptureStdout();
    EXPECT_EQ(kestal::copy_file((dir / "package").c_str(), path.c_str()), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("Failed to read or write, in, [0-9]+, out, -1\n"))) << out;
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(read_file(dir / ".bootchk.new"), "the other writer's");

    ::close(other);
    // Closing the descriptor released the lock, so the same call now succeeds. The stale
    // .bootchk.new does not hinder it and is gone afterwards.
    EXPECT_EQ(kestal::write_text_file(path.c_str(), "new", 3), 0);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(file_mode(path), 0640);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{".bootchk", "package"}));
}

}  // namespace
