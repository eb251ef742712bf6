// SPDX-License-Identifier: MIT
// Start-up (the top floor; see startup.h).
#include "supervisor/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files/config.h"
#include "files/fd.h"
#include "files/messages.h"
#include "files/run_file.h"
#include "supervisor/event_wait.h"
#include "supervisor/run_dir_guard.h"
#include "supervisor/state_file.h"
#include "supervisor/watchdog.h"

namespace kestal {

namespace {

enum class RunDirCheck { kUsable, kAbsent, kRefused };

// `path` is the run directory without its trailing slash, so that a symbolic
// link in its place is seen as one rather than followed.
RunDirCheck check_run_dir(const char* path, const char* shown) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        say("refusing run directory %s: it is a symbolic link\n", shown);
        return RunDirCheck::kRefused;
    }
    UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return RunDirCheck::kAbsent;
    const uid_t own = effective_uid();
    if (st.st_uid != own) {
        say("refusing run directory %s: owned by uid %u, not by uid %u\n", shown,
                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(own));
        return RunDirCheck::kRefused;
    }
    return RunDirCheck::kUsable;
}

// An unusable setting must not keep the engine from running: it is left off,
// with one line each.
void report_config_notes(const SupervisorState* state, const ConfigNotes& notes) {
    if (notes.fallback_ignored) say("plugin_fallback ignored: %s\n", notes.fallback_ignored);
    if (notes.independent_ignored) say_line("independent_restarts ignored: must be true or false");
    if (notes.unpack_timeout_ignored) {
        say("unpack_timeout ignored: must be an integer from 1 to %d\n", kUnpackTimeoutMaxSeconds);
    }
    for (int row = 0; row < state->config.process_count; ++row) {
        // Unlike the settings above, an unusable security setting is no
        // reason to run the program with less protection: it never starts.
        const ProgramConfig& program = program_of(state, row);
        if (program.refusal[0] != '\0') say("%s refused: %s\n", program.name, program.refusal);
        if (notes.watchdog_ignored[row]) {
            say("watchdog ignored for %s: must be an integer from 1 to %d\n",
                        program_of(state, row).name, kWatchdogMaxSeconds);
        }
    }
}


// Makes the directory part of `own_path` the working directory. Null or
// an over-long path leaves it unchanged; a failed chdir is ignored.
void enter_program_dir(const char* own_path) {
    if (!own_path) return;
    char copy[kPathBufSize] = {};
    if (std::strlen(own_path) >= sizeof copy) return;
    std::memcpy(copy, own_path, std::strlen(own_path));
    // (Raw: one import less on the device.)
    (void)!::syscall(SYS_chdir, ::dirname(copy));
}

// How the loop runs: as configured, when it can poll. Without the wake-up
// channel only the plain waits are left, and what needs more is left off,
// once and for the life of the process, with one line each.
void settle_loop(SupervisorState* state) {
    state->loop = LoopSettings{state->config.independent_restarts, state->config.unpack_timeout};
    if (!loop_needs_poll(state)) return;
    const int error = open_wake_channel(state);
    if (error == 0) return;
    const char* reason = std::strerror(error);
    if (state->loop.independent_restarts || state->loop.unpack_timeout > 0) {
        say("independent_restarts and unpack_timeout off, cannot make the wake-up pipe: %s\n", reason);
    }
    state->loop = LoopSettings{false, 0};
    close_watchdog(state, reason);
}

// 0 when the run directory exists as a directory of this user (or was just
// made), -1 with a message otherwise. A symbolic link, or a directory owned
// by another user, is refused: anyone can create names in /tmp.
int ensure_run_dir(const Dirs& dirs) {
    char path[kPathBufSize] = {};
    bare_run_dir(dirs, path, sizeof path);

    // Looked at again after EEXIST: another instance starting at the same
    // moment may have just made it.
    int mkdir_error = 0;
    for (bool again = false;; again = true) {
        const RunDirCheck check = check_run_dir(path, dirs.run_dir);
        if (check != RunDirCheck::kAbsent) return check == RunDirCheck::kUsable ? 0 : -1;
        if (again) break;
        if (::mkdir(dirs.run_dir, 0777) == 0) return 0;
        mkdir_error = errno;
        if (mkdir_error != EEXIST) break;
    }
    // No line end: kept byte for byte as the device has always printed it.
    say("mkdir (%s) error: %s", dirs.run_dir, std::strerror(mkdir_error));
    return -1;
}

}  // namespace

int start_up(int argc, char** argv, SupervisorState* state, const Dirs& dirs) {
    const char* own_path = argc > 0 ? argv[0] : nullptr;
    state->dirs = dirs;

    std::string_view name = program_base_name(own_path ? own_path : "");
    run_dir_path(state->run_file_path, sizeof state->run_file_path, dirs, name, ".run");

    enter_program_dir(own_path);
    if (argc > 1) state->debug_flag = true;

    if (ensure_run_dir(dirs) < 0) return -1;
    ConfigNotes notes{};
    if (load_config("config", &state->config, &notes) != 0) {
        say_line("failed to init daemon");
        return -1;
    }
    report_config_notes(state, notes);
    if (const int error = share_run_dir(state)) say("cannot restore %s: %s\n", dirs.run_dir, std::strerror(error));
    state->run_fd = claim_run_file(state->run_file_path, own_path ? own_path : "", &state->run_name_fd);
    if (state->run_fd < 0) return -1;
    if (state->run_dir_shared) {
        // The run file of an earlier run may be anybody's or writable by
        // all: it becomes the supervisor's, readable by all, as new.
        give_file(state->run_fd, effective_gid(), 0644);
    }

    // An ignored SIGCHLD inherited from the parent would make ended children
    // vanish unreaped; the wait loop needs them.
    set_disposition(SIGCHLD, SIG_DFL);
    // With a watched row, or a setting that needs the loop to poll, a
    // handler of its own replaces that default.
    open_watchdog(state, name);
    settle_loop(state);
    open_state_file(state, name);
    open_run_dir_guard(state);
    return 0;
}

}  // namespace kestal
