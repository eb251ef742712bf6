// SPDX-License-Identifier: MIT
// The run directory's guard (above the leaves; see run_dir_guard.h).
#include "supervisor/run_dir_guard.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files/fd.h"
#include "files/messages.h"
#include "files/run_file.h"
#include "supervisor/state_file.h"
#include "supervisor/watchdog.h"

namespace kestal {

namespace {

// What removes or replaces a name in the directory, and what happens to the
// directory itself. A file created at a name that was free raises nothing:
// the removal before it already did. The watch is never set through a link.
constexpr std::uint32_t kWatchMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Reads of the event queue per notice at most: a flood of events from
// others in the directory must leave time for the loop.
constexpr int kReadsPerNotice = 16;

// The inotify calls, raw: three imports less on the device.
int watch_path(int inotify_fd, const char* path) {
    return static_cast<int>(::syscall(SYS_inotify_add_watch, inotify_fd, path, kWatchMask));
}
void unwatch(int inotify_fd, int watch) { ::syscall(SYS_inotify_rm_watch, inotify_fd, watch); }

FileId id_of(const struct stat& st) {
    return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

bool same(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }

// The name holds this very file (a link at the name is not followed).
bool holds(const char* path, const FileId& id) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && same(id_of(st), id);
}

// What follows the last slash (a loop: strrchr would be one more import).
const char* base_of(const char* path) {
    const char* base = path;
    for (; *path != '\0'; ++path) {
        if (*path == '/') base = path + 1;
    }
    return base;
}

// Descriptor 0 or less stands for no run file: nothing to put back.
bool run_file_in_place(const SupervisorState* state) {
    struct stat ours {};
    return state->run_fd <= 0 || state->run_file_path[0] == '\0' || ::fstat(state->run_fd, &ours) != 0 ||
           holds(state->run_file_path, id_of(ours));
}

bool state_file_in_place(const SupervisorState* state) {
    const StateFile& file = state->state_file;
    return file.path[0] == '\0' || holds(file.path, file.written);
}

bool socket_in_place(const SupervisorState* state) {
    const WatchdogChannel& channel = state->watchdog;
    return !channel.on || (!channel.socket_lost && holds(channel.socket_path, state->run_dir_guard.socket));
}

// One line per thing that cannot be put back, until it has been once more.
void report(bool* failing, int error, const char* path) {
    if (error == 0) {
        *failing = false;
        return;
    }
    if (!*failing) say("cannot restore %s: %s\n", path, std::strerror(error));
    *failing = true;
}

// The run directory as start-up accepts it: made again with mode 0777 when
// it is missing (shared: made private, then given its group and mode, so
// that it is never open to others meanwhile); a link, another kind of file
// or a directory of another user is refused. 0 with the directory's
// identity, or the error.
int restore_run_dir(SupervisorState* state, FileId* dir) {
    const Dirs& dirs = state->dirs;
    char path[kPathBufSize];
    bare_run_dir(dirs, path, sizeof path);
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT) return errno;
        if (::mkdir(dirs.run_dir, state->run_dir_shared ? 0700 : 0777) != 0 && errno != EEXIST) return errno;
        if (::lstat(path, &st) != 0) return errno;
    }
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != effective_uid()) return EPERM;
    *dir = id_of(st);
    return state->run_dir_shared ? share_run_dir(state) : 0;
}

// A directory made again, or moved away and replaced, is watched afresh.
// (Never inlined: GCC would split it and copy its first test into both
// callers, which costs more than the call.)
__attribute__((noinline)) void rewatch(SupervisorState* state, const FileId& dir) {
    RunDirGuard& guard = state->run_dir_guard;
    if (!guard.on || (guard.watch >= 0 && same(guard.dir, dir))) return;
    if (guard.watch >= 0) unwatch(guard.inotify_fd, guard.watch);
    char path[kPathBufSize];
    bare_run_dir(state->dirs, path, sizeof path);
    guard.watch = watch_path(guard.inotify_fd, path);
    guard.dir = dir;
}

void restore_socket(SupervisorState* state) {
    RunDirGuard& guard = state->run_dir_guard;
    const int error = rebind_notify_socket(state);
    if (error == 0) mark_state_changed(state);
    struct stat st {};
    if (error == 0 && ::lstat(state->watchdog.socket_path, &st) == 0) guard.socket = id_of(st);
    report(&guard.socket_failing, error, state->watchdog.socket_path);
}

// An event about one of the supervisor's names or the directory itself.
bool concerns_us(const SupervisorState* state, std::uint32_t mask, const char* name) {
    if (mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return true;
    if (name[0] == '\0') return false;
    return std::strcmp(name, base_of(state->run_file_path)) == 0 ||
           (state->state_file.path[0] != '\0' && std::strcmp(name, base_of(state->state_file.path)) == 0) ||
           (state->watchdog.on && std::strcmp(name, base_of(state->watchdog.socket_path)) == 0);
}

}  // namespace

int share_run_dir(SupervisorState* state) {
    if (!state->run_dir_shared) {
        for (int row = 0; row < state->config.process_count; ++row) {
            const ProgramPrivileges& privileges = program_of(state, row).privileges;
            if (privileges.user_set || privileges.group_set) {
                state->run_dir_shared = true;
                state->run_dir_group = privileges.gid;
                break;
            }
        }
        if (!state->run_dir_shared) return 0;
    }
    char path[kPathBufSize];
    bare_run_dir(state->dirs, path, sizeof path);
    UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.valid() ? give_file(dir.get(), state->run_dir_group, 01770) : errno;
}

void open_run_dir_guard(SupervisorState* state) {
    RunDirGuard& guard = state->run_dir_guard;
    guard.watch = -1;
    struct stat st {};
    if (state->watchdog.on && ::lstat(state->watchdog.socket_path, &st) == 0) guard.socket = id_of(st);
    // Without a poll nothing would read the events: the checks before the
    // exit lines do the work alone.
    if (!state->wake.on) return;
    guard.inotify_fd = static_cast<int>(::syscall(SYS_inotify_init1, IN_NONBLOCK | IN_CLOEXEC));
    if (guard.inotify_fd < 0) return;
    guard.on = true;
    FileId dir{};
    if (restore_run_dir(state, &dir) == 0) rewatch(state, dir);
}

int run_dir_guard_fd(const SupervisorState* state) {
    return state->run_dir_guard.on ? state->run_dir_guard.inotify_fd : -1;
}

void take_run_dir_notice(SupervisorState* state) {
    RunDirGuard& guard = state->run_dir_guard;
    bool ours = false;
    for (int i = 0; i < kReadsPerNotice; ++i) {
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(guard.inotify_fd, events, sizeof events);
        if (n <= 0) break;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event event{};
            std::memcpy(&event, events + at, sizeof event);
            const char* name = event.len > 0 ? events + at + sizeof event : "";
            ours = ours || concerns_us(state, event.mask, name);
            if ((event.mask & IN_IGNORED) && event.wd == guard.watch) guard.watch = -1;
            at += sizeof event + event.len;
        }
    }
    if (ours) mend_run_dir(state);
}

void mend_run_dir(SupervisorState* state) {
    RunDirGuard& guard = state->run_dir_guard;
    const bool watch_lost = guard.on && guard.watch < 0;
    if (!watch_lost && run_file_in_place(state) && state_file_in_place(state) && socket_in_place(state)) return;

    FileId dir{};
    const int dir_error = restore_run_dir(state, &dir);
    report(&guard.dir_failing, dir_error, state->dirs.run_dir);
    if (dir_error != 0) return;
    // Watched before the files come back, so that nothing done to them from
    // now on goes unseen.
    rewatch(state, dir);
    if (!run_file_in_place(state)) {
        report(&guard.run_file_failing, replace_run_file(state->run_file_path, state->run_fd), state->run_file_path);
    }
    if (!state_file_in_place(state)) publish_state(state);
    if (!socket_in_place(state)) restore_socket(state);
}

}  // namespace kestal
