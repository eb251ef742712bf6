/* SPDX-License-Identifier: MIT */
/* Sets the open-file limit, notes the time, and becomes the supervisor.
 *
 *     exec_stamp LOG NOFILE FILE ARGV0 [ARG]...
 *
 * Sets RLIMIT_NOFILE (soft and hard) to NOFILE, appends "exec NS" to LOG (NS:
 * CLOCK_MONOTONIC in nanoseconds, the clock of the supervised programs' own
 * lines), then executes FILE with ARGV0 ARG...; the pid stays the same.
 * Built static, so that a preload shim meant for the supervisor is neither
 * loaded here nor dropped from the environment before the exec. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: exec_stamp LOG NOFILE FILE ARGV0 [ARG]...\n");
        return 126;
    }
    const rlim_t nofile = (rlim_t)strtoull(argv[2], NULL, 10);
    struct rlimit limit = {nofile, nofile};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fprintf(stderr, "exec_stamp: cannot set the open-file limit to %s: %s\n", argv[2], strerror(errno));
        return 126;
    }
    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 126;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    int len = snprintf(line, sizeof line, "exec %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    (void)!write(fd, line, (size_t)len);
    close(fd);
    execv(argv[3], argv + 4);
    fprintf(stderr, "exec_stamp: cannot execute %s: %s\n", argv[3], strerror(errno));
    return 127;
}
