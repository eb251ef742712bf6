/* SPDX-License-Identifier: MIT */
/* LD_PRELOAD shim for the end-to-end tests: the wall clock set back.
 *
 * time() and clock_gettime() on CLOCK_REALTIME (what the supervisor reads) answer
 * KESTAL_CLOCK_BACK seconds earlier than the machine's clock, as on a board
 * whose clock was set back (or has not been set yet). The monotonic clock is
 * left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static long long clock_back(void) {
    const char* text = getenv("KESTAL_CLOCK_BACK");
    return text ? atoll(text) : 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int result = real(clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec -= clock_back();
    return result;
}

time_t time(time_t* out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
