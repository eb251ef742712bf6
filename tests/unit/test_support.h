// SPDX-License-Identifier: MIT
#pragma once

// Small helpers shared by the unit tests: a private temporary directory per
// test, whole-file reads and writes, and scoped changes of umask and working
// directory. Nothing here touches the device directories /tmp/.uci/ or /data/.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/dirs.h"
#include "files/installer.h"

namespace kestal_test {

// A fresh directory under /tmp, removed with everything in it at the end.
// path() ends in a slash, like the supervisor's own directory constants.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kestal-ut-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) {
            ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
            return;
        }
        path_ = std::string(made) + "/";
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        // Tests that take write permission away restore it; this is a fallback.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// A temporary directory with "run/" and "data/" inside, handed to the code
// under test in place of /tmp/.uci/ and /data/.
class DirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(run_dir_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(data_dir_.c_str(), 0755), 0);
    }

    TempDir tmp_;
    std::string run_dir_ = tmp_ / "run/";
    std::string data_dir_ = tmp_ / "data/";
    kestal::Dirs dirs_{run_dir_.c_str(), data_dir_.c_str()};
    // The paths as the supervisor forms them, with "%s/%s" and a doubled slash.
    std::string record_path_ = data_dir_ + "/.bootchk";
    std::string package_path_ = run_dir_ + "/ttupgrade.tgz";
};

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::optional<std::string> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);  // the umask must not change the bits asked for
    ::close(fd);
}

// An executable /bin/sh script.
inline void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body, 0755);
}

inline mode_t file_mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Removes everything inside a directory, keeping the directory.
inline void empty_dir(const std::string& path) {
    for (const std::string& name : list_dir(path)) std::filesystem::remove_all(path + "/" + name);
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Blocks until `pid` ends and returns its wait status.
// A whole installation of `code`, its unpack command (if any) run through
// system() in this process and waited for, as the serial loop waits for its
// own runner.
inline void install_update(int code, const kestal::Dirs& dirs) {
    static kestal::Installation inst;  // large buffers: static storage, as in the supervisor
    if (!kestal::begin_installation(code, dirs, &inst)) return;
    if (inst.command[0] != '\0') (void)!std::system(inst.command);
    kestal::finish_installation(&inst, true, dirs);
}

inline int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid(" << pid << "): " << std::strerror(errno);
            return -1;
        }
    }
    return status;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) old_ = buf;
        if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir << ": " << std::strerror(errno);
    }
    ~ScopedCwd() {
        if (!old_.empty() && ::chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_;
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string old_;
};

}  // namespace kestal_test
