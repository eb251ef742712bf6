// SPDX-License-Identifier: MIT
// The launcher (a leaf; see launcher.h).
#include "supervisor/launcher.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/fd.h"
#include "files/installer.h"
#include "files/messages.h"
#include "files/protocol.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kestal {

namespace {

// Bounded copy that never allocates (safe between fork and exec).
void copy_text(char* dst, std::size_t size, const char* src) {
    std::size_t i = 0;
    for (; i + 1 < size && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

// Signed decimal without snprintf, for the child's side of the fork.
void format_int(char* dst, int value) {
    char digits[12];
    int n = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *dst++ = '-';
    while (n > 0) *dst++ = digits[--n];
    *dst = '\0';
}

void append_arg(ArgVector* args, const char* text) {
    char* slot = args->slots[args->count];
    copy_text(slot, kArgSlotSize, text);
    args->entries[static_cast<std::size_t>(args->count)] = slot;
    ++args->count;
}

// One message, assembled without stdio: the child shares the supervisor's
// memory until its exec, and goes through the same non-blocking channel, so
// that a stuck log reader cannot hold up the supervisor waiting for it.
void report_exec_failure(const char* path, int error) {
    // Static: the path may be as long as a data path, more than the child's
    // stack should hold; the supervisor is suspended until the child ends.
    static char text[kDataPathBufSize + 128];
    std::size_t len = 0;
    for (const char* part : {"failed to exec ", path, ", error is ", static_cast<const char*>(std::strerror(error)), "\n"}) {
        for (; *part != '\0' && len + 1 < sizeof text; ++part) text[len++] = *part;
    }
    if (len + 1 == sizeof text) text[len - 1] = '\n';
    say_bytes(text, len);
}

// The supervisor ignores SIGPIPE, and an ignored signal stays ignored across
// exec: each child puts it back to its default before it executes a program.
// The child has its own copy of the dispositions (no CLONE_SIGHAND).
void set_sigpipe(void (*disposition)(int)) {
    struct sigaction action {};
    action.sa_handler = disposition;
    ::sigaction(SIGPIPE, &action, nullptr);
}

// What a supervised program's child needs, handed over in the supervisor's
// memory, which the child shares until its exec.
struct ProgramStart {
    const char* path;
    int last_code;
    bool debug_flag;
    bool plugin_flag;
    const Dirs* dirs;
    pid_t supervisor;
    char* const* envp;  // null: the supervisor's environment, unchanged
    char* pid_entry;    // "WATCHDOG_PID=", completed by the child with its pid
};

// The children's entry points run on a stack that AddressSanitizer does not
// know; left uninstrumented, they make it no stack-switch checks of its own.
#define KESTAL_CHILD_ENTRY [[noreturn]] __attribute__((no_sanitize_address))

KESTAL_CHILD_ENTRY int run_program(void* arg) {
    const ProgramStart& start = *static_cast<const ProgramStart*>(arg);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The supervisor may have ended before the death signal was armed.
    if (::getppid() != start.supervisor) ::_exit(kExecFailedStatus);
    close_inherited_fds(3);
    use_given_open_file_limit();
    set_sigpipe(SIG_DFL);

    ArgVector args;
    build_arg_vector(&args, start.path, start.last_code, start.debug_flag, start.plugin_flag, *start.dirs);
    if (start.envp) {
        // The child's own pid: straight from the kernel, since a C library
        // may cache getpid() in memory that this child shares with its parent.
        format_int(start.pid_entry + sizeof kWatchdogPidPrefix - 1, static_cast<int>(::syscall(SYS_getpid)));
        ::execve(start.path, args.entries.data(), start.envp);
    } else {
        ::execv(start.path, args.entries.data());
    }
    const int error = errno;
    // The report must not cost the status 129 when nobody reads stdout.
    set_sigpipe(SIG_IGN);
    report_exec_failure(start.path, error);
    ::_exit(kExecFailedStatus);
}

// Room for the child's frames: the argument vector and a few calls into the C
// library on the way to execv (several times more under AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kChildStackSize = 64 * 1024;
#else
constexpr std::size_t kChildStackSize = 16 * 1024;
#endif

// Starts `child(arg)` in a new process the way posix_spawn does: with
// CLONE_VM | CLONE_VFORK the child borrows the supervisor's memory until it
// executes a program or ends, and the supervisor waits for that. A plain fork
// would copy the page tables and then copy every page that either side writes
// before the exec, which costs more than the rest of a restart together.
// The child runs on a stack mapped for it alone (stacks grow down on every
// target), changes only its own descriptors and signal state, and must end in
// execv or _exit. The stack is unmapped once the supervisor goes on, so that
// its pages are not held while the supervisor waits. Returns the pid, or -1.
pid_t clone_child(int (*child)(void*), void* arg) {
    void* stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) return -1;
    const pid_t pid =
        ::clone(child, static_cast<char*>(stack) + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
#if defined(__SANITIZE_ADDRESS__)
    // The child's frames never returned; forget their poisoned red zones.
    __asan_unpoison_memory_region(stack, kChildStackSize);
#endif
    ::munmap(stack, kChildStackSize);
    return pid;
}

}  // namespace

void build_arg_vector(ArgVector* args, const char* path, int last_code, bool debug_flag, bool plugin_flag,
                      const Dirs& dirs) {
    args->entries.fill(nullptr);
    args->count = 0;
    if (std::strlen(path) < static_cast<std::size_t>(kArgSlotSize)) {
        append_arg(args, path);
    } else {
        args->entries[0] = const_cast<char*>(path);
        args->count = 1;
    }
    if (last_code != 0) {
        char code[12];
        format_int(code, last_code);
        append_arg(args, "-r");
        append_arg(args, code);
    }
    if (debug_flag) append_arg(args, "-d");
    if (plugin_flag) {
        for (const char* element : {"-T", dirs.run_dir, "-D", dirs.data_dir, "-O", kPluginOdm}) {
            append_arg(args, element);
        }
    }
}

namespace {

bool is_watchdog_variable(const char* entry) {
    for (const char* prefix : {kNotifySocketPrefix, kWatchdogUsecPrefix, kWatchdogPidPrefix}) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

// The supervisor's environment with the watchdog's three variables in place
// of any it inherited (a supervisor started by systemd has its own
// NOTIFY_SOCKET, which is not the program's to ping). Built before the
// start, so that the child allocates nothing. Null when memory runs out.
MallocPtr<char*> watchdog_environment(WatchdogEnv* env) {
    std::size_t count = 0;
    while (environ && environ[count]) ++count;
    MallocPtr<char*> envp(static_cast<char**>(std::malloc((count + 4) * sizeof(char*))));
    if (!envp) return envp;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_watchdog_variable(environ[i])) envp.get()[n++] = environ[i];
    }
    envp.get()[n++] = env->notify_socket;
    envp.get()[n++] = env->usec;
    envp.get()[n++] = env->pid;
    envp.get()[n] = nullptr;
    return envp;
}

}  // namespace

void make_watchdog_env(WatchdogEnv* env, const char* socket_path, int seconds) {
    std::snprintf(env->notify_socket, sizeof env->notify_socket, "%s%s", kNotifySocketPrefix, socket_path);
    std::snprintf(env->usec, sizeof env->usec, "%s%lld", kWatchdogUsecPrefix, seconds * 1000000LL);
    std::snprintf(env->pid, sizeof env->pid, "%s", kWatchdogPidPrefix);
}

int spawn_child(const char* path, int last_code, bool debug_flag, bool plugin_flag, const Dirs& dirs,
                WatchdogEnv* watchdog_env) {
    MallocPtr<char*> envp;
    if (watchdog_env) envp = watchdog_environment(watchdog_env);
    ProgramStart start{path,     last_code, debug_flag,
                       plugin_flag, &dirs,  ::getpid(),
                       envp.get(), watchdog_env ? watchdog_env->pid : nullptr};
    const pid_t pid = clone_child(run_program, &start);
    if (pid < 0) {
        say_line("failed to fork");
        return -1;
    }
    return pid;
}

namespace {

KESTAL_CHILD_ENTRY int exec_killall(void* arg) {
    const char* name = static_cast<const char*>(arg);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
    }
    close_inherited_fds(3);
    use_given_open_file_limit();
    set_sigpipe(SIG_DFL);
    const char* argv[] = {"killall", "-9", "--", name, nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
}

// killall is executed directly, never through a shell: the name stays one
// argument whatever it holds, and "--" keeps a leading dash from being an option.
void run_killall(const char* name) {
    const pid_t pid = clone_child(exec_killall, const_cast<char*>(name));
    if (pid < 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The runner's answer to the supervisor's end, by any means (the death
// signal below): the whole group goes, the tool and what it started too.
void end_unpack_group(int) { ::kill(0, SIGKILL); }

// The unpack command's runner: a copy of the supervisor at the head of a
// process group of its own, so that a time limit ends the runner, the
// shell, the tool and whatever they started together. It dies with the
// supervisor as the programs do, and takes the group with it. Once the
// command has ended by itself it writes out the data directory's file
// system, so that the supervisor learns of the end only when the unpacked
// files are on the flash, and its loop never waits on the flash itself.
// Only system calls here: the runner is a copy of a process that may have
// been in the middle of anything but a call into it.
[[noreturn]] void run_unpack(const char* command, const char* sync_dir, int package_fd, pid_t supervisor) {
    ::setpgid(0, 0);
    struct sigaction action {};
    action.sa_handler = end_unpack_group;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != supervisor) end_unpack_group(0);
    // The supervisor's SIGCHLD handler would wake its loop for the shell.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &plain, nullptr);
    // The checked package goes on to the shell and the tool under the one
    // number the command names, without close-on-exec (dup2 clears it).
    if (package_fd == kUnpackPackageFd) {
        ::fcntl(package_fd, F_SETFD, 0);
    } else if (package_fd >= 0) {
        ::dup2(package_fd, kUnpackPackageFd);
    }
    close_inherited_fds(package_fd >= 0 ? kUnpackPackageFd + 1 : 3);

    const pid_t shell = ::fork();
    if (shell == 0) {
        ::sigaction(SIGTERM, &plain, nullptr);
        // SIGPIPE at its default, as system() would leave it for a
        // supervisor that did not ignore it.
        set_sigpipe(SIG_DFL);
        // The open-file limit the supervisor was given, not its own room.
        use_given_open_file_limit();
        const char* argv[] = {"sh", "-c", command, nullptr};
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 127 << 8;
    if (shell > 0) {
        while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
        }
    }
    sync_file_system(sync_dir);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

int spawn_unpack(const char* command, const char* sync_dir, int package_fd) {
    const pid_t supervisor = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) run_unpack(command, sync_dir, package_fd, supervisor);
    if (pid < 0) return -1;
    // Also from this side: a kill of the group right after cannot miss it.
    ::setpgid(pid, pid);
    return pid;
}

void kill_stale_processes(const SupervisorState* state) {
    for (int i = 0; i < state->config.process_count; ++i) run_killall(state->config.programs[static_cast<std::size_t>(i)].name);
}

}  // namespace kestal
