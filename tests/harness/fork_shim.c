/* SPDX-License-Identifier: MIT */
/* LD_PRELOAD shim for the end-to-end tests: disturbs the supervisor's child
 * starts.
 *
 * The supervisor creates each child with clone(): one per killall run at the
 * start of a boot pass, one per program started.  (system() does not go
 * through clone().)  Its calls are counted in the order it makes them:
 *
 *   KESTAL_FAIL_FORK=N       the Nth call fails with EAGAIN
 *   KESTAL_SLOW_FORK=N:MS    the child of the Nth call waits MS milliseconds
 *                            before it goes on (towards its exec)
 *
 * and the system calls of its children between clone and exec:
 *
 *   KESTAL_FAIL_PRCTL=OPTION[:ARG2]  prctl(OPTION, ARG2, ...) fails with
 *                            EINVAL, as on a kernel that does not know it
 *                            (47:2 is PR_CAP_AMBIENT_RAISE, 38
 *                            PR_SET_NO_NEW_PRIVS)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>

#include "shim_owner.h"

typedef int (*child_fn)(void*);
typedef int (*clone_fn)(child_fn, void*, int, void*, ...);

/* The slowed child's real entry; the parent waits in clone() meanwhile, and
 * a child that does not share its memory has its own copy. */
static child_fn g_slowed_fn;
static void* g_slowed_arg;
static long g_slow_ms;

static int slowed_child(void* unused) {
    (void)unused;
    struct timespec pause = {g_slow_ms / 1000, (g_slow_ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return g_slowed_fn(g_slowed_arg);
}

int clone(child_fn fn, void* stack, int flags, void* arg, ...) {
    static int calls = 0;
    va_list rest;
    va_start(rest, arg);
    pid_t* parent_tid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* child_tid = va_arg(rest, pid_t*);
    va_end(rest);
    clone_fn real_clone = (clone_fn)dlsym(RTLD_NEXT, "clone");
    if (!shim_is_owner()) return real_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);

    const int call = ++calls;
    const char* fail_at = getenv("KESTAL_FAIL_FORK");
    if (fail_at && call == atoi(fail_at)) {
        errno = EAGAIN;
        return -1;
    }
    const char* slow = getenv("KESTAL_SLOW_FORK");
    int slow_call = 0;
    long slow_ms = 0;
    if (slow && sscanf(slow, "%d:%ld", &slow_call, &slow_ms) == 2 && call == slow_call) {
        g_slowed_fn = fn;
        g_slowed_arg = arg;
        g_slow_ms = slow_ms;
        return real_clone(slowed_child, stack, flags, NULL, parent_tid, tls, child_tid);
    }
    return real_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}

typedef int (*prctl_fn)(int, unsigned long, unsigned long, unsigned long, unsigned long);
static prctl_fn g_real_prctl;

/* Resolved before any child runs: a child that shares the supervisor's
 * memory must not go through the dynamic loader's locks. */
__attribute__((constructor)) static void resolve_prctl(void) { g_real_prctl = (prctl_fn)dlsym(RTLD_NEXT, "prctl"); }

int prctl(int option, ...) {
    va_list rest;
    va_start(rest, option);
    unsigned long arg2 = va_arg(rest, unsigned long);
    unsigned long arg3 = va_arg(rest, unsigned long);
    unsigned long arg4 = va_arg(rest, unsigned long);
    unsigned long arg5 = va_arg(rest, unsigned long);
    va_end(rest);
    if (!g_real_prctl) resolve_prctl();
    /* The supervisor's child between clone and exec: its parent is the owner. */
    const char* fail = getenv("KESTAL_FAIL_PRCTL");
    if (fail && !shim_is_owner() && (int)getppid() == g_shim_owner_pid) {
        int fail_option = -1;
        unsigned long fail_arg2 = 0;
        const int given = sscanf(fail, "%d:%lu", &fail_option, &fail_arg2);
        if (given >= 1 && option == fail_option && (given == 1 || arg2 == fail_arg2)) {
            errno = EINVAL;
            return -1;
        }
    }
    return g_real_prctl(option, arg2, arg3, arg4, arg5);
}
