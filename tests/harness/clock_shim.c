/* SPDX-License-Identifier: MIT */
/* LD_PRELOAD shim for the end-to-end tests: the wall clock set back.
 *
 * time(), gettimeofday() and clock_gettime() on CLOCK_REALTIME answer
 * KESTAL_CLOCK_BACK seconds earlier than the machine's clock, as on a board
 * whose clock was set back (or has not been set yet). The monotonic clock is
 * left alone. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long clock_back(void) {
    const char* text = getenv("KESTAL_CLOCK_BACK");
    return text ? atoll(text) : 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    const long result = syscall(SYS_clock_gettime, clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec -= clock_back();
    return (int)result;
}

time_t time(time_t* out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(struct timeval* tv, void* zone) {
    (void)zone;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}
