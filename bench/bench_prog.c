/* SPDX-License-Identifier: MIT */
/* A supervised program for the benchmark.
 *
 * Its name is the basename of argv[0], or of its working directory when it is
 * started as "./run" (runsv and s6-supervise start a service directory's run
 * file that way).  At entry it appends "start NAME NS" to $BENCH_LOG, NS being
 * CLOCK_MONOTONIC in nanoseconds (shared by all pid namespaces).  The program
 * named by $BENCH_CYCLER then runs for $BENCH_RUN_MS milliseconds, appends
 * "exit NAME NS" and exits with status 1; every other one blocks until a
 * signal ends it.  Built static, so that starting it costs the same under
 * every supervisor and no preload shim reaches it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void log_event(const char* what, const char* name, long long ns) {
    const char* path = getenv("BENCH_LOG");
    if (!path) return;
    char line[128];
    int len = snprintf(line, sizeof line, "%s %s %lld %d\n", what, name, ns, (int)getpid());
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, (size_t)len);
    close(fd);
}

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int main(int argc, char** argv) {
    const long long started = now_ns();
    (void)argc;
    static char cwd[PATH_MAX];
    const char* name = base_name(argv[0]);
    if (strcmp(name, "run") == 0 && getcwd(cwd, sizeof cwd)) name = base_name(cwd);
    log_event("start", name, started);

    const char* cycler = getenv("BENCH_CYCLER");
    if (cycler && strcmp(cycler, name) == 0) {
        const char* run_ms = getenv("BENCH_RUN_MS");
        long ms = run_ms ? atol(run_ms) : 0;
        struct timespec pause_for = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&pause_for, &pause_for) != 0) {
        }
        log_event("exit", name, now_ns());
        _exit(1);
    }
    for (;;) pause();
}
