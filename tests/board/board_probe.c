/* SPDX-License-Identifier: MIT */
/* Clock and file probes for the board's scenario runner (busybox's date and
 * stat give whole seconds only):
 *
 *     board_probe now                          the wall clock, in ms
 *     board_probe mtime PATH                   PATH's modification time, in ms
 *     board_probe waitfor PATH MS [TEXT]       waits until PATH exists (and
 *                                              holds TEXT), at most MS ms;
 *                                              status 1 when it never does
 *
 * The fake programs create their start markers once and append to their logs,
 * so the kernel's time stamps on those files are the moments the runner
 * measures between: a restart delay is the difference of two markers' mtimes,
 * not of two polls. File times advance by clock ticks (the kernel's coarse
 * clock), so they are good to a tick: 4 ms at HZ=250, 10 ms at HZ=100.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static long long ms_of(const struct timespec* ts) { return (long long)ts->tv_sec * 1000 + ts->tv_nsec / 1000000; }

static int holds(const char* path, const char* text) {
    static char buf[65536];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) return 0;
    buf[n] = '\0';
    return text == NULL || strstr(buf, text) != NULL;
}

int main(int argc, char** argv) {
    struct timespec ts;
    if (argc == 2 && !strcmp(argv[1], "now")) {
        clock_gettime(CLOCK_REALTIME, &ts);
        printf("%lld\n", ms_of(&ts));
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "mtime")) {
        struct stat st;
        if (stat(argv[2], &st) != 0) return 1;
        printf("%lld\n", ms_of(&st.st_mtim));
        return 0;
    }
    if ((argc == 4 || argc == 5) && !strcmp(argv[1], "waitfor")) {
        long limit = atol(argv[3]);
        const char* text = argc == 5 ? argv[4] : NULL;
        struct timespec pause = {0, 5 * 1000000L};
        for (long waited = 0; !holds(argv[2], text); waited += 5) {
            if (waited >= limit) return 1;
            nanosleep(&pause, NULL);
        }
        return 0;
    }
    fprintf(stderr, "usage: board_probe now | mtime PATH | waitfor PATH MS [TEXT]\n");
    return 2;
}
