/* SPDX-License-Identifier: MIT */
/* LD_PRELOAD shim for the soak run: in the supervisor alone (see
 * shim_owner.h), the pause that keeps boot passes one second apart is not
 * waited for.
 *
 * The supervisor's only clock_nanosleep is that pause, to an absolute
 * deadline on the monotonic clock. Here it returns at once, as if the
 * deadline had come, so 1 000 full passes take seconds instead of over a
 * quarter of an hour and the soak still sees as many passes. The soak's
 * real-time phase runs without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

#include "shim_owner.h"

typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec*, struct timespec*);

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
    if (shim_is_owner()) return 0;
    clock_nanosleep_fn real = (clock_nanosleep_fn)dlsym(RTLD_NEXT, "clock_nanosleep");
    return real ? real(clock, flags, request, remaining) : 0;
}
