/* SPDX-License-Identifier: MIT */
/* A supervised program for the soak run: cheap to start, many times over.
 *
 * Its name is the basename of argv[0].  /tmp/fake/<name>.soak holds
 * "COUNT CODE HOLD...": starts 1 to COUNT end with exit status CODE, start
 * COUNT + 1 blocks for good.  A start whose number is one of the HOLD numbers
 * first waits until /tmp/fake/<name>.go<number> exists, so that the test can
 * take its figures while the supervisor only waits.  Every start is counted
 * in /tmp/fake/<name>.count (under a lock); a blocking start also creates
 * /tmp/fake/<name>.held<number>.  SIGTERM ends it.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#define FAKE_DIR "/tmp/fake"

static void touch(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

/* Raises the counter and returns the number of this start. */
static long count_start(const char* name) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.count", FAKE_DIR, name);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(97);
    char text[32] = {0};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long number = (n > 0 ? atol(text) : 0) + 1;
    int len = snprintf(text, sizeof text, "%ld\n", number);
    if (pwrite(fd, text, (size_t)len, 0) != len) _exit(97);
    close(fd);
    return number;
}

int main(int argc, char** argv) {
    (void)argc;
    const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.soak", FAKE_DIR, name);
    FILE* config = fopen(path, "re");
    long count = 0;
    int code = 0;
    if (!config || fscanf(config, "%ld %d", &count, &code) != 2) _exit(96);

    const long number = count_start(name);
    for (long hold; fscanf(config, "%ld", &hold) == 1;) {
        if (hold != number) continue;
        snprintf(path, sizeof path, "%s/%s.held%ld", FAKE_DIR, name, number);
        touch(path);
        snprintf(path, sizeof path, "%s/%s.go%ld", FAKE_DIR, name, number);
        struct timespec ms = {0, 1000 * 1000};
        while (access(path, F_OK) != 0) nanosleep(&ms, NULL);
    }
    fclose(config);
    if (number <= count) _exit(code);
    snprintf(path, sizeof path, "%s/%s.held%ld", FAKE_DIR, name, number);
    touch(path);
    for (;;) pause();
}
