// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cjson/cJSON.h>

namespace kestal {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct CjsonDeleter {
    void operator()(cJSON* node) const { cJSON_Delete(node); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file at a path where others may have planted something (/tmp is
// open to all), by the policy that the run file's writer and its reader
// share: never through a symbolic link (the open fails with ELOOP), without
// stalling on a FIFO or a device (O_NONBLOCK while opening, cleared after),
// and only a regular file. Anything else is closed again: the result is then
// invalid with `*not_regular` set. `flags` may hold O_CREAT (with mode 0644).
UniqueFd open_regular_file(const char* path, int flags, bool* not_regular);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes one of their numbers and every program started
// later finds all three open.
void open_standard_fds();

// Closes every descriptor from `first` (3 when below 1) up to the open-file
// limit. Errors are ignored; nothing happens when the limit is unknown.
void close_inherited_fds(int first);

// The supervisor's own descriptors (message channel, run file, wake-up pipe,
// notify socket and the like) on top of what an installation needs: the soft
// open-file limit is raised by this many at start-up, so that they never
// make an installation fail where fewer would have left room.
inline constexpr unsigned kOwnDescriptorRoom = 16;

// Raises the soft RLIMIT_NOFILE by `room`, at most to the hard limit and never
// lower, and remembers the limit the process was given. Call once, first.
void raise_open_file_limit(unsigned room);

// The limit the process was given, put back for whatever it starts: a child
// between its fork and its exec (after close_inherited_fds, which still
// closes up to the raised limit). A plain system call: no allocation.
// Nothing happens unless the limit was raised.
void use_given_open_file_limit();

// Sets what `signal` does (SIG_DFL, SIG_IGN or a handler), with no flags and
// nothing more blocked while a handler runs: one sigaction, which a child
// between its fork and its exec may make too.
void set_disposition(int signal, void (*handler)(int));

// Whether an open failed with `error` for want of a descriptor.
inline bool descriptor_shortage(int error) { return error == EMFILE || error == ENFILE; }

// The supervisor's effective group and user, straight from the kernel: one import
// less on the device, where each costs a symbol, a stub and a GOT entry.
inline gid_t effective_gid() { return static_cast<gid_t>(::syscall(SYS_getegid)); }
inline uid_t effective_uid() { return static_cast<uid_t>(::syscall(SYS_geteuid)); }

// The process's own pid and its parent's, straight from the kernel: two
// imports less, and a C library may cache getpid() in memory that a child
// of a clone shares with its parent.
inline pid_t own_pid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }
inline pid_t parent_pid() { return static_cast<pid_t>(::syscall(SYS_getppid)); }

// Gives an open file to the supervisor's user and `group`, with `mode`; the
// owner first, since a change of owner may clear mode bits. 0, or the error.
int give_file(int fd, gid_t group, mode_t mode);

// Writes all `len` bytes, resuming after short writes and EINTR.
// Returns 0, or -1 with errno set.
int write_all(int fd, const void* data, std::size_t len);

// Writes out everything cached for the file system that holds `dir`: file
// data, inodes and directories, whoever wrote them (the unpack tool is a
// separate process, so its files cannot be fsync'ed one by one from here).
// Falls back to sync() where syncfs is missing from the C library or the
// kernel, or `dir` cannot be opened. 0 when syncfs succeeded.
int sync_file_system(const char* dir);

}  // namespace kestal
