/* SPDX-License-Identifier: MIT */
/* LD_PRELOAD shim for the end-to-end tests and benchmarks: the clocks set
 * back, or sped up.
 *
 * KESTAL_CLOCK_BACK=S: time() and clock_gettime() on CLOCK_REALTIME (what
 * the supervisor reads) answer S seconds earlier than the machine's clock,
 * as on a board whose clock was set back (or has not been set yet). The
 * monotonic clock is left alone.
 *
 * KESTAL_CLOCK_SPEED=N (N > 1): time runs N times faster for the process,
 * from the moment it first reads a clock: the monotonic and the wall clock
 * advance N seconds per real second, and the waits that the supervisor's
 * loop makes on them (poll's timeout, clock_nanosleep, sleep) last an Nth
 * of what was asked; so do the deadlines put on a timerfd of the monotonic
 * clock. A restart back-off of an hour passes in seconds while
 * the supervised programs, which run in real time, see the supervisor's
 * timers in the same proportion as on the device.
 *
 * KESTAL_SLOW_SYNC_MS=N: syncfs() and sync() take N ms longer, as on a slow
 * flash with much dirty data: a test can see who waits for them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void) {
    static clock_gettime_fn real;
    if (!real) real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    return real;
}

static long long clock_back(void) {
    const char* text = getenv("KESTAL_CLOCK_BACK");
    return text ? atoll(text) : 0;
}

static long long speed(void) {
    const char* text = getenv("KESTAL_CLOCK_SPEED");
    const long long n = text ? atoll(text) : 1;
    return n > 1 ? n : 1;
}

static long long ns_of(const struct timespec* ts) { return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec; }
static void set_ns(struct timespec* ts, long long ns) {
    ts->tv_sec = (time_t)(ns / 1000000000LL);
    ts->tv_nsec = (long)(ns % 1000000000LL);
}

/* The real moment (per clock) from which the sped-up time is counted. */
static long long g_base_ns[2] = {-1, -1};

static int is_monotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_BOOTTIME;
}

static long long base_ns(int which, long long real_ns) {
    if (g_base_ns[which] < 0) g_base_ns[which] = real_ns;
    return g_base_ns[which];
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    const int result = real_clock_gettime()(clock, ts);
    if (result != 0) return result;
    const int realtime = clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
    const long long n = speed();
    if (n > 1 && (realtime || is_monotonic(clock))) {
        const long long real_ns = ns_of(ts);
        const long long base = base_ns(realtime ? 1 : 0, real_ns);
        set_ns(ts, base + (real_ns - base) * n);
    }
    if (realtime) ts->tv_sec -= clock_back();
    return result;
}

time_t time(time_t* out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static int (*real)(struct pollfd*, nfds_t, int);
    if (!real) real = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    const long long n = speed();
    if (n > 1 && timeout > 0) timeout = (int)((timeout + n - 1) / n);
    return real(fds, count, timeout);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remain) {
    static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
    if (!real) real = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
    const long long n = speed();
    if (n <= 1 || !is_monotonic(clock)) return real(clock, flags, request, remain);
    struct timespec wait;
    if (flags & TIMER_ABSTIME) {
        /* A deadline on the sped-up clock, back on the real one. */
        struct timespec now;
        real_clock_gettime()(clock, &now);
        const long long base = base_ns(0, ns_of(&now));
        set_ns(&wait, base + (ns_of(request) - base) / n);
        return real(clock, flags, &wait, remain);
    }
    set_ns(&wait, ns_of(request) / n);
    return real(clock, flags, &wait, NULL);
}

unsigned int sleep(unsigned int seconds) {
    static unsigned int (*real)(unsigned int);
    if (!real) real = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
    const long long n = speed();
    if (n <= 1) return real(seconds);
    struct timespec wait;
    set_ns(&wait, (long long)seconds * 1000000000LL / n);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    return 0;
}

/* The monotonic timerfds, by descriptor, so that their deadlines can be
 * taken back to the real clock. */
static unsigned char g_monotonic_timer[1024];

int timerfd_create(int clock, int flags) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "timerfd_create");
    const int fd = real(clock, flags);
    if (fd >= 0 && fd < (int)sizeof g_monotonic_timer) g_monotonic_timer[fd] = is_monotonic(clock);
    return fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    static int (*real)(int, int, const struct itimerspec*, struct itimerspec*);
    if (!real) real = (int (*)(int, int, const struct itimerspec*, struct itimerspec*))dlsym(RTLD_NEXT, "timerfd_settime");
    const long long n = speed();
    const int zero = value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0;
    if (n <= 1 || zero || fd < 0 || fd >= (int)sizeof g_monotonic_timer || !g_monotonic_timer[fd]) {
        return real(fd, flags, value, old);
    }
    struct itimerspec wait = *value;
    if (flags & TFD_TIMER_ABSTIME) {
        struct timespec now;
        real_clock_gettime()(CLOCK_MONOTONIC, &now);
        const long long base = base_ns(0, ns_of(&now));
        long long real_ns = base + (ns_of(&value->it_value) - base) / n;
        if (real_ns <= 0) real_ns = 1;
        set_ns(&wait.it_value, real_ns);
    } else {
        long long ns = ns_of(&value->it_value) / n;
        set_ns(&wait.it_value, ns > 0 ? ns : 1);
    }
    set_ns(&wait.it_interval, ns_of(&value->it_interval) / n);
    return real(fd, flags, &wait, old);
}

static void slow_sync(void) {
    const char* text = getenv("KESTAL_SLOW_SYNC_MS");
    const long long ms = text ? atoll(text) : 0;
    if (ms <= 0) return;
    struct timespec wait;
    set_ns(&wait, ms * 1000000LL);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

int syncfs(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    slow_sync();
    return real(fd);
}

void sync(void) {
    static void (*real)(void);
    if (!real) real = (void (*)(void))dlsym(RTLD_NEXT, "sync");
    slow_sync();
    real();
}
