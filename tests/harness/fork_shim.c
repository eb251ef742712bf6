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
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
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
