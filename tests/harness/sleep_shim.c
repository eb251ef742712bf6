/* SPDX-License-Identifier: MIT */
/* LD_PRELOAD shim for the end-to-end tests: sleep() returns at once.
 *
 * In the supervisor, every sleep(N) appends the line "N" to the file named by
 * KESTAL_SLEEP_LOG and returns 0 (the whole delay served) after a real pause
 * of a few milliseconds, so that restart delays of up to two hours pass in an
 * instant while the test can still see each delay that was asked for.
 *
 * With KESTAL_SLEEP_REAL_FROM=N, the Nth call and every later one is logged
 * and then sleeps for real, so that a test can look at the supervisor while
 * it waits out a delay, after the earlier ones have passed at once.
 *
 * With KESTAL_SLEEP_GRANT_LOG, each call also appends the nanoseconds it
 * really took up to the point of logging it, so that a benchmark can take
 * the shortened delay out of a restart time (writing the grant itself stays
 * in the restart time). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include "shim_owner.h"

static long long nanoseconds(const struct timespec* ts) { return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec; }

/* Appends `line` to the file named by the environment variable `log_name`,
 * when it is set. */
static void append_to_log(const char* log_name, const char* line) {
    const char* path = getenv(log_name);
    if (!path) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, strlen(line));
    close(fd);
}

unsigned int sleep(unsigned int seconds) {
    if (!shim_is_owner()) {
        unsigned int (*real_sleep)(unsigned int) = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
        return real_sleep ? real_sleep(seconds) : 0;
    }
    static unsigned calls;
    struct timespec entered;
    clock_gettime(CLOCK_MONOTONIC, &entered);
    char line[32];
    snprintf(line, sizeof line, "%u\n", seconds);
    append_to_log("KESTAL_SLEEP_LOG", line);
    const char* real_from = getenv("KESTAL_SLEEP_REAL_FROM");
    if (real_from && ++calls >= (unsigned)atoi(real_from)) {
        unsigned int (*real_sleep)(unsigned int) = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
        return real_sleep ? real_sleep(seconds) : 0;
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
    struct timespec left;
    clock_gettime(CLOCK_MONOTONIC, &left);
    snprintf(line, sizeof line, "%lld\n", nanoseconds(&left) - nanoseconds(&entered));
    append_to_log("KESTAL_SLEEP_GRANT_LOG", line);
    return 0;
}
