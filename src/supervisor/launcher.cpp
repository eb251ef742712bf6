#include "supervisor/launcher.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "supervisor/startup.h"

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

void append_arg(ArgVector& args, const char* text) {
    char* slot = args.slots[args.count];
    copy_text(slot, kArgSlotSize, text);
    args.entries[static_cast<std::size_t>(args.count)] = slot;
    ++args.count;
}

// Writes straight to descriptor 1 so that nothing the supervisor had
// buffered is printed a second time by the child.
void report_exec_failure(const char* path, int error) {
    static constexpr char kPrefix[] = "failed to exec ";
    static constexpr char kMiddle[] = ", error is ";
    const char* reason = std::strerror(error);
    (void)!::write(STDOUT_FILENO, kPrefix, sizeof kPrefix - 1);
    (void)!::write(STDOUT_FILENO, path, std::strlen(path));
    (void)!::write(STDOUT_FILENO, kMiddle, sizeof kMiddle - 1);
    (void)!::write(STDOUT_FILENO, reason, std::strlen(reason));
    (void)!::write(STDOUT_FILENO, "\n", 1);
}

[[noreturn]] void run_child(const char* path, int last_code, int debug_flag, int plugin_flag, const Dirs& dirs,
                            pid_t supervisor) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The supervisor may have ended before the death signal was armed.
    if (::getppid() != supervisor) ::_exit(kExecFailedStatus);
    close_inherited_fds(3);

    ArgVector args;
    build_arg_vector(args, path, last_code, debug_flag, plugin_flag, dirs);
    ::execv(path, args.entries.data());
    report_exec_failure(path, errno);
    ::_exit(kExecFailedStatus);
}

}  // namespace

void build_arg_vector(ArgVector& args, const char* path, int last_code, int debug_flag, int plugin_flag,
                      const Dirs& dirs) {
    args.entries.fill(nullptr);
    args.count = 0;
    if (std::strlen(path) < static_cast<std::size_t>(kArgSlotSize)) {
        append_arg(args, path);
    } else {
        copy_text(args.long_path, sizeof args.long_path, path);
        args.entries[0] = args.long_path;
        args.count = 1;
    }
    if (last_code != 0) {
        char code[12];
        format_int(code, last_code);
        append_arg(args, "-r");
        append_arg(args, code);
    }
    if (debug_flag == 1) append_arg(args, "-d");
    if (plugin_flag == 1) {
        for (const char* element : {"-T", dirs.run_dir, "-D", dirs.data_dir, "-O", kPluginOdm}) {
            append_arg(args, element);
        }
    }
}

int spawn_child(const char* path, int last_code, int debug_flag, int plugin_flag, const Dirs& dirs) {
    const pid_t supervisor = ::getpid();
    std::fflush(stdout);  // the child must not inherit and repeat buffered output
    pid_t pid = ::fork();
    if (pid < 0) {
        std::puts("failed to fork");
        return -1;
    }
    if (pid > 0) return pid;
    run_child(path, last_code, debug_flag, plugin_flag, dirs, supervisor);
}

void start_process(SupervisorState* state, int row, int last_code, const Dirs& dirs) {
    ProcessEntry& entry = state->process_table[static_cast<std::size_t>(row)];
    const int plugin_flag = state->plugin_mode == 1 ? 1 : 0;
    char path[kDataPathBufSize] = {};
    if (plugin_flag) {
        std::snprintf(path, sizeof path, "%s/%s", dirs.data_dir, entry.name);
    } else {
        std::snprintf(path, kPathBufSize, "%s", entry.name);
    }
    entry.pid = spawn_child(path, last_code, state->debug_flag, plugin_flag, dirs);
}

namespace {

// killall is executed directly, never through a shell: the name stays one
// argument whatever it holds, and "--" keeps a leading dash from being an option.
void run_killall(const char* name) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        close_inherited_fds(3);
        const char* argv[] = {"killall", "-9", "--", name, nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void kill_stale_processes(const SupervisorState* state) {
    for (int i = 0; i < state->process_count; ++i) run_killall(state->process_table[static_cast<std::size_t>(i)].name);
}

}  // namespace kestal
