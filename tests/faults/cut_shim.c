/* SPDX-License-Identifier: MIT */
/* LD_PRELOAD shim for the fault tests: a power cut in the middle of an update.
 *
 * In the supervisor alone (see shim_owner.h), it counts the calls that change
 * files of the update: once the supervisor has asked access() about the
 * update package, every open, mkstemp, write, fchmod, fsync, syncfs, sync,
 * close, rename, unlink and system call whose path lies under the data directory or is the
 * package, or whose descriptor was opened on such a path, is one step.  At
 * step N the supervisor is killed with SIGKILL before the call is made, so
 * everything before it happened and nothing after it.
 *
 *   KESTAL_CUT_ARM=PATH   the access() of this path arms the count (the package)
 *   KESTAL_CUT_DIR=DIR    paths under DIR are counted (the data directory)
 *   KESTAL_CUT_AT=N       kill at step N; 0 or unset: never, only log
 *   KESTAL_CUT_LOG=FILE   one line per step: "N call path", appended
 *
 * Descriptors are logged by the path they were opened on, so a log reads
 * "4 write /data//init.bin.Ab12Cd".
 *
 * The supervisor's own forks (the runner of the unpack command, and the
 * shell it forks in turn) count as the supervisor: their steps share one
 * count, the shell's execution of the command is the step "system", and a
 * cut in one of them kills the supervisor first, so that nothing goes on
 * after it anywhere.
 */
#define _GNU_SOURCE
/* open and open64 are defined apart, so the names must not be redirected. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

/* Its own system() below counts the unpack command as a step; so does the
 * execution of a shell's command by a fork of the supervisor. */
#define KESTAL_SHIM_DEFINES_SYSTEM
static void cut_exec_hook(const char* path, char* const argv[]);
#define KESTAL_SHIM_EXEC_HOOK cut_exec_hook
#include "shim_owner.h"
#include <sys/mman.h>

#define MAX_TRACKED 64

static int g_armed;
static int g_own_steps;
static int* g_steps = &g_own_steps; /* shared with the supervisor's forks once mapped */
static int g_delegate;              /* a fork of the supervisor: counted as the supervisor */

__attribute__((constructor)) static void cut_shim_init(void) {
    void* page = mmap(NULL, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) g_steps = (int*)page;
}

/* The supervisor, or one of its forks before it executes a program. */
static int counting(void) { return g_delegate || shim_is_owner(); }
static struct {
    int fd;
    char path[512];
} g_tracked[MAX_TRACKED];
static int g_tracked_count;

static void* real(const char* name) { return dlsym(RTLD_NEXT, name); }

static int concerns(const char* path) {
    if (!g_armed || !path) return 0;
    const char* arm = getenv("KESTAL_CUT_ARM");
    const char* dir = getenv("KESTAL_CUT_DIR");
    if (arm && strcmp(path, arm) == 0) return 1;
    if (!dir) return 0;
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/') --len;
    return strncmp(path, dir, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

static const char* tracked_path(int fd) {
    if (!g_armed) return NULL;
    for (int i = 0; i < g_tracked_count; ++i) {
        if (g_tracked[i].fd == fd) return g_tracked[i].path;
    }
    return NULL;
}

static void track(int fd, const char* path) {
    if (fd < 0 || g_tracked_count == MAX_TRACKED) return;
    g_tracked[g_tracked_count].fd = fd;
    snprintf(g_tracked[g_tracked_count].path, sizeof g_tracked[0].path, "%s", path);
    ++g_tracked_count;
}

static void untrack(int fd) {
    for (int i = 0; i < g_tracked_count; ++i) {
        if (g_tracked[i].fd == fd) {
            g_tracked[i] = g_tracked[--g_tracked_count];
            return;
        }
    }
}

/* One step: logged, then the cut when its number has come. */
static void step(const char* call, const char* what) {
    const int n = __atomic_add_fetch(g_steps, 1, __ATOMIC_SEQ_CST);
    const char* log = getenv("KESTAL_CUT_LOG");
    if (log) {
        char line[1200];
        int len = snprintf(line, sizeof line, "%d %s %s\n", n, call, what);
        int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!syscall(SYS_write, fd, line, (size_t)len);
            syscall(SYS_close, fd);
        }
    }
    const char* at = getenv("KESTAL_CUT_AT");
    if (at && atoi(at) == n) {
        if (g_delegate && g_shim_owner_pid > 0) kill(g_shim_owner_pid, SIGKILL);
        kill(getpid(), SIGKILL);
    }
}

static void cut_exec_hook(const char* path, char* const argv[]) {
    (void)path;
    if (g_delegate && g_armed && argv && argv[0] && argv[1] && strcmp(argv[1], "-c") == 0 && argv[2]) {
        step("system", argv[2]);
    }
}

pid_t fork(void) {
    pid_t (*real_fork)(void) = (pid_t(*)(void))real("fork");
    const int parent_counts = counting();
    const pid_t pid = real_fork();
    if (pid == 0 && parent_counts) g_delegate = 1;
    return pid;
}

int access(const char* path, int mode) {
    int (*real_access)(const char*, int) = (int (*)(const char*, int))real("access");
    const char* arm = getenv("KESTAL_CUT_ARM");
    if (counting() && arm && strcmp(path, arm) == 0) g_armed = 1;
    return real_access(path, mode);
}

static int open_common(const char* name, const char* path, int flags, mode_t mode) {
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))real(name);
    const int counted = counting() && concerns(path);
    if (counted) step("open", path);
    int fd = real_open(path, flags, mode);
    if (counted) track(fd, path);
    return fd;
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common("open64", path, flags, mode);
}

static int mkstemp_common(const char* name, char* templ) {
    int (*real_mkstemp)(char*) = (int (*)(char*))real(name);
    const int counted = counting() && concerns(templ);
    if (counted) step("mkstemp", templ);
    int fd = real_mkstemp(templ);
    if (counted) track(fd, templ);
    return fd;
}

int mkstemp(char* templ) { return mkstemp_common("mkstemp", templ); }
int mkstemp64(char* templ) { return mkstemp_common("mkstemp64", templ); }

ssize_t write(int fd, const void* buf, size_t len) {
    ssize_t (*real_write)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))real("write");
    const char* path = counting() ? tracked_path(fd) : NULL;
    if (path) step("write", path);
    return real_write(fd, buf, len);
}

int fchmod(int fd, mode_t mode) {
    int (*real_fchmod)(int, mode_t) = (int (*)(int, mode_t))real("fchmod");
    const char* path = counting() ? tracked_path(fd) : NULL;
    if (path) step("fchmod", path);
    return real_fchmod(fd, mode);
}

int fsync(int fd) {
    int (*real_fsync)(int) = (int (*)(int))real("fsync");
    const char* path = counting() ? tracked_path(fd) : NULL;
    if (path) step("fsync", path);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    int (*real_fdatasync)(int) = (int (*)(int))real("fdatasync");
    const char* path = counting() ? tracked_path(fd) : NULL;
    if (path) step("fdatasync", path);
    return real_fdatasync(fd);
}

int syncfs(int fd) {
    int (*real_syncfs)(int) = (int (*)(int))real("syncfs");
    const char* path = counting() ? tracked_path(fd) : NULL;
    if (path) step("syncfs", path);
    return real_syncfs(fd);
}

void sync(void) {
    void (*real_sync)(void) = (void (*)(void))real("sync");
    if (counting() && g_armed) step("sync", "(all)");
    real_sync();
}

int close(int fd) {
    int (*real_close)(int) = (int (*)(int))real("close");
    const char* path = counting() ? tracked_path(fd) : NULL;
    if (path) {
        step("close", path);
        untrack(fd);
    }
    return real_close(fd);
}

int rename(const char* from, const char* to) {
    int (*real_rename)(const char*, const char*) = (int (*)(const char*, const char*))real("rename");
    if (counting() && (concerns(from) || concerns(to))) {
        char what[1100];
        snprintf(what, sizeof what, "%s %s", from, to);
        step("rename", what);
    }
    return real_rename(from, to);
}

int unlink(const char* path) {
    int (*real_unlink)(const char*) = (int (*)(const char*))real("unlink");
    if (counting() && concerns(path)) step("unlink", path);
    return real_unlink(path);
}

int system(const char* command) {
    int (*real_system)(const char*) = (int (*)(const char*))real("system");
    if (counting() && g_armed) step("system", command ? command : "(null)");
    return real_system(command);
}
