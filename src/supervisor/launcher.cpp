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
#include <sys/resource.h>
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

// Signed decimal without snprintf, for the child's side of the fork. Returns
// the end of the text (its NUL).
char* format_int(char* dst, int value) {
    if (value < 0) *dst++ = '-';
    dst = put_decimal(dst, value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value));
    *dst = '\0';
    return dst;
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
    const ProgramPrivileges* privileges;  // null: the supervisor's own
    int report_fd;      // with privileges: the pipe that takes a refused call
};

// The call that the system refused the child, and its error: written to the
// report pipe, read by the supervisor once the child has executed its program
// or ended. The name is a text of this binary, where the child's copy of the
// supervisor (a plain fork under an emulator) has it too.
struct RefusedCall {
    const char* call;
    int error;
};

#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_RAISE 2
#endif
#ifndef PR_SET_NO_NEW_PRIVS
#define PR_SET_NO_NEW_PRIVS 38
#endif

// The resources of kLimitNames, in its order.
constexpr unsigned char kLimitResources[kLimitCount] = {RLIMIT_CORE,  RLIMIT_NOFILE,  RLIMIT_AS,
                                                        RLIMIT_DATA,  RLIMIT_STACK,   RLIMIT_MEMLOCK,
                                                        RLIMIT_NPROC, RLIMIT_CPU,     RLIMIT_FSIZE};

// The capability sets of capget/capset, version 3 (64 bits, in two halves).
struct CapHeader {
    std::uint32_t version;
    int pid;
};
struct CapData {
    std::uint32_t effective;
    std::uint32_t permitted;
    std::uint32_t inheritable;
};
constexpr std::uint32_t kCapVersion3 = 0x20080522;

// prctl with two arguments: 0 or -1 (one call site for the five arguments).
__attribute__((noinline)) int set_option(int option, unsigned long value, unsigned long more = 0) {
    return ::prctl(option, value, more, 0, 0);
}

// Capability n of a set held as its two 32-bit halves: one test for both.
bool in_halves(const std::uint32_t (&halves)[2], unsigned n) { return (halves[n >> 5] >> (n & 31)) & 1; }

// The row's privileges, in the child: limits, oom_score_adj, nice, the
// bounding set, the user and groups, then the capabilities kept across the
// change of user and no_new_privs. Only system calls (the ids straight to the
// kernel: a C library's own setuid may try to reach the threads of the
// process whose memory the child shares). Null when all were made, else the
// call that failed, with errno.
__attribute__((no_sanitize_address)) const char* apply_privileges(const ProgramPrivileges& p) {
    for (int i = 0; i < kLimitCount; ++i) {
        if ((p.limits_set >> i & 1) != 0 && ::setrlimit(static_cast<decltype(RLIMIT_CORE)>(kLimitResources[i]), &p.limits[i]) != 0) {
            return "setrlimit";
        }
    }
    if (p.oom_score_adj_set) {
        char text[12];
        const char* end = format_int(text, p.oom_score_adj);
        // (Closed by the exec, or with the child.)
        const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(end - text)) < 0) return "oom_score_adj";
    }
    if (p.nice_set && ::syscall(SYS_setpriority, PRIO_PROCESS, 0, p.nice) != 0) return "setpriority";
    const std::uint32_t caps[2] = {static_cast<std::uint32_t>(p.capabilities),
                                   static_cast<std::uint32_t>(p.capabilities >> 32)};
    if (p.capabilities_set) {
        // Up to the last capability this kernel knows: reading past it fails.
        for (unsigned cap = 0; cap < 64 && set_option(PR_CAPBSET_READ, cap) >= 0; ++cap) {
            if (!in_halves(caps, cap) && set_option(PR_CAPBSET_DROP, cap) != 0) return "PR_CAPBSET_DROP";
        }
    }
    if (p.user_set || p.group_set) {
        if (p.user_set && p.capabilities_set && set_option(PR_SET_KEEPCAPS, 1) != 0) return "PR_SET_KEEPCAPS";
        if (::syscall(SYS_setgroups, p.group_count, p.groups) != 0) return "setgroups";
        if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) return "setresgid";
        if (p.user_set && ::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) return "setresuid";
    }
    if (p.capabilities_set) {
        CapHeader header{kCapVersion3, 0};
        CapData data[2] = {{caps[0], caps[0], caps[0]}, {caps[1], caps[1], caps[1]}};
        if (::syscall(SYS_capset, &header, data) != 0) return "capset";
        for (unsigned cap = 0; cap < 64; ++cap) {
            if (in_halves(caps, cap) && set_option(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap) != 0) {
                return "PR_CAP_AMBIENT_RAISE";
            }
        }
    }
    if (p.no_new_privs && set_option(PR_SET_NO_NEW_PRIVS, 1) != 0) return "PR_SET_NO_NEW_PRIVS";
    return nullptr;
}

// The children's entry points run on a stack that AddressSanitizer does not
// know; left uninstrumented, they make it no stack-switch checks of its own.
#define KESTAL_CHILD_ENTRY [[noreturn]] __attribute__((no_sanitize_address))

KESTAL_CHILD_ENTRY int run_program(void* arg) {
    const ProgramStart& start = *static_cast<const ProgramStart*>(arg);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The supervisor may have ended before the death signal was armed.
    if (parent_pid() != start.supervisor) ::_exit(kExecFailedStatus);
    if (start.privileges) {
        // The report pipe as descriptor 3, the one kept of those inherited
        // (close-on-exec: an exec closes it, which tells the supervisor).
        if (start.report_fd != 3) ::syscall(SYS_dup3, start.report_fd, 3, O_CLOEXEC);
        close_inherited_fds(4);
    } else {
        close_inherited_fds(3);
    }
    use_given_open_file_limit();
    // The supervisor ignores SIGPIPE, and an ignored signal stays ignored
    // across exec: each child puts it back to its default before it executes
    // a program. The child has its own copy of the dispositions (no
    // CLONE_SIGHAND).
    set_disposition(SIGPIPE, SIG_DFL);
    if (start.privileges) {
        if (const char* call = apply_privileges(*start.privileges)) {
            // Never executed with more than the row asked for.
            const RefusedCall refused{call, errno};
            (void)!::write(3, &refused, sizeof refused);
            ::_exit(kExecFailedStatus);
        }
    }

    ArgVector args;
    build_arg_vector(&args, start.path, start.last_code, start.debug_flag, start.plugin_flag, *start.dirs);
    if (start.envp) {
        // The child's own pid (own_pid: from the kernel, never a cache).
        format_int(start.pid_entry + sizeof kWatchdogPidPrefix - 1, static_cast<int>(own_pid()));
        ::execve(start.path, args.entries.data(), start.envp);
    } else {
        ::execv(start.path, args.entries.data());
    }
    const int error = errno;
    // The report must not cost the status 129 when nobody reads stdout.
    set_disposition(SIGPIPE, SIG_IGN);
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

// (A loop of its own: strncmp would be one more import on the device.)
bool starts_with(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text != *prefix) return false;
    }
    return true;
}

bool is_watchdog_variable(const char* entry) {
    for (const char* prefix : {kNotifySocketPrefix, kWatchdogUsecPrefix, kWatchdogPidPrefix}) {
        if (starts_with(entry, prefix)) return true;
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
    // (A copy, not "%s": GCC makes that a strcpy, one more import.)
    std::memcpy(env->pid, kWatchdogPidPrefix, sizeof kWatchdogPidPrefix);
}

namespace {

// After the start of a child with privileges: the call it was refused, read
// from the report pipe once its write end is closed everywhere (the program
// was executed, or the child ended); the child is then reaped and the start
// is refused. The pid otherwise. Closes `report`.
int take_refused_call(int pid, const char* path, int report) {
    RefusedCall refused{};
    ssize_t got = 0;
    do {
        got = ::read(report, &refused, sizeof refused);
    } while (got < 0 && errno == EINTR);
    ::close(report);
    if (got != static_cast<ssize_t>(sizeof refused)) return pid;
    reap_child(pid);
    say("failed to start %s: %s failed, error is %s\n", path, refused.call, std::strerror(refused.error));
    return kPrivilegesRefused;
}

}  // namespace

int spawn_child(const char* path, int last_code, bool debug_flag, bool plugin_flag, const Dirs& dirs,
                WatchdogEnv* watchdog_env, const ProgramPrivileges* privileges) {
    MallocPtr<char*> envp;
    if (watchdog_env) envp = watchdog_environment(watchdog_env);
    int pipe_fds[2] = {-1, -1};
    if (privileges && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        say_line("failed to fork");
        return -1;
    }
    ProgramStart start{path,     last_code, debug_flag,
                       plugin_flag, &dirs,  own_pid(),
                       envp.get(), watchdog_env ? watchdog_env->pid : nullptr,
                       privileges, pipe_fds[1]};
    const pid_t pid = clone_child(run_program, &start);
    if (privileges) ::close(pipe_fds[1]);
    if (pid < 0) {
        if (privileges) ::close(pipe_fds[0]);
        say_line("failed to fork");
        return -1;
    }
    return privileges ? take_refused_call(pid, path, pipe_fds[0]) : pid;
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
    set_disposition(SIGPIPE, SIG_DFL);
    const char* argv[] = {"killall", "-9", "--", name, nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
}

// killall is executed directly, never through a shell: the name stays one
// argument whatever it holds, and "--" keeps a leading dash from being an option.
void run_killall(const char* name) {
    const pid_t pid = clone_child(exec_killall, const_cast<char*>(name));
    if (pid >= 0) reap_child(pid);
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
    set_disposition(SIGTERM, end_unpack_group);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (parent_pid() != supervisor) end_unpack_group(0);
    // The supervisor's SIGCHLD handler would wake its loop for the shell.
    set_disposition(SIGCHLD, SIG_DFL);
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
        set_disposition(SIGTERM, SIG_DFL);
        // SIGPIPE at its default, as system() would leave it for a
        // supervisor that did not ignore it.
        set_disposition(SIGPIPE, SIG_DFL);
        // The open-file limit the supervisor was given, not its own room.
        use_given_open_file_limit();
        const char* argv[] = {"sh", "-c", command, nullptr};
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    const int status = shell > 0 ? reap_child(shell, 127 << 8) : 127 << 8;
    sync_file_system(sync_dir);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

int reap_child(pid_t pid, int lost) {
    int status = lost;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int spawn_unpack(const char* command, const char* sync_dir, int package_fd) {
    const pid_t supervisor = own_pid();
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
