/* LD_PRELOAD shim for the soak run: in the supervisor alone (see
 * shim_owner.h), the monotonic clock jumps instead of being waited for.
 *
 * The supervisor's only nanosleep is the pause that keeps boot passes one
 * second apart, and it checks the monotonic clock to see that the pause is
 * over. Here nanosleep() returns at once and adds what it was asked for to
 * what clock_gettime(CLOCK_MONOTONIC) tells, so 1 000 full passes take
 * seconds instead of over a quarter of an hour, and the soak still sees as
 * many passes. The sleep shim pauses with nanosleep as well: load this one
 * only where no restart delay is served. The soak's real-time phase runs
 * without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

#include "shim_owner.h"

static long long g_skipped_ns; /* the time nanosleep did not wait */

__attribute__((constructor)) static void pace_shim_init(void) { (void)shim_is_owner(); }

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (!shim_is_owner()) {
        int (*real_nanosleep)(const struct timespec*, struct timespec*) =
            (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
        return real_nanosleep ? real_nanosleep(request, remaining) : 0;
    }
    g_skipped_ns += (long long)request->tv_sec * 1000000000LL + request->tv_nsec;
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    int (*real_clock_gettime)(clockid_t, struct timespec*) =
        (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int result = real_clock_gettime(clock, now);
    if (result == 0 && clock == CLOCK_MONOTONIC && shim_is_owner()) {
        const long long ns = (long long)now->tv_sec * 1000000000LL + now->tv_nsec + g_skipped_ns;
        now->tv_sec = (time_t)(ns / 1000000000LL);
        now->tv_nsec = (long)(ns % 1000000000LL);
    }
    return result;
}
