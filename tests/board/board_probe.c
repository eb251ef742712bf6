/* SPDX-License-Identifier: MIT */
/* Clock and file probes for the board's scenario runner (busybox's date and
 * stat give whole seconds only):
 *
 *     board_probe now                          the wall clock, in ms
 *     board_probe mtime PATH                   PATH's modification time, in ms
 *     board_probe waitfor PATH MS [TEXT]       waits until PATH exists (and
 *                                              holds TEXT), at most MS ms;
 *                                              status 1 when it never does
 *     board_probe setclock DELTA               steps the wall clock by DELTA
 *                                              seconds (a board's own clock:
 *                                              NTP setting it after boot)
 *     board_probe clones TRACE V               from the kernel's trace, how
 *                                              each program f-*-V that a
 *                                              supervisor sup-*-V started was
 *                                              made (see clone_report)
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

/* The value of "NAME=" among the words of a trace line, into out. */
static int field(const char* line, const char* name, char* out, size_t size) {
    size_t len = strlen(name);
    for (const char* p = line; (p = strstr(p, name)) != NULL; p += len) {
        if (p != line && p[-1] != ' ') continue;
        p += len;
        size_t n = strcspn(p, " \n");
        if (n >= size) n = size - 1;
        memcpy(out, p, n);
        out[n] = '\0';
        return 1;
    }
    return 0;
}

/* Whether `name` is PREFIX-anything-"-"V. */
static int named(const char* name, const char* prefix, const char* v) {
    size_t len = strlen(name), vlen = strlen(v);
    return strncmp(name, prefix, strlen(prefix)) == 0 && len > vlen + 1 && name[len - vlen - 1] == '-' &&
           strcmp(name + len - vlen, v) == 0;
}

#define MAX_TASKS 4096
static struct task {
    long pid;
    char comm[32];
    char flags[32];
} tasks[MAX_TASKS];

/* Every exec of a fake program f-*-V by a task that a supervisor sup-*-V made
 * (task_newtask gives the clone flags, sched_process_exec the file) must come
 * from a clone with CLONE_VM (0x100) and CLONE_VFORK (0x4000): the child ran
 * in the supervisor's memory until its exec. Prints the offending starts,
 * then "starts N vfork-clones G other B flags F...". */
static int clone_report(const char* trace, const char* v) {
    FILE* in = fopen(trace, "r");
    if (!in) return 1;
    static char line[1024];
    char value[256], seen_flags[256] = "";
    int ntasks = 0, starts = 0, good = 0, bad = 0;
    while (fgets(line, sizeof line, in)) {
        if (strstr(line, " task_newtask: ") && ntasks < MAX_TASKS) {
            struct task* t = &tasks[ntasks];
            if (!field(line, "pid=", value, sizeof value)) continue;
            t->pid = atol(value);
            if (!field(line, "comm=", t->comm, sizeof t->comm)) t->comm[0] = '\0';
            if (!field(line, "clone_flags=", t->flags, sizeof t->flags)) t->flags[0] = '\0';
            ++ntasks;
        } else if (strstr(line, " sched_process_exec: ")) {
            char file[256];
            if (!field(line, "filename=", file, sizeof file) || !field(line, "pid=", value, sizeof value)) continue;
            const char* slash = strrchr(file, '/');
            const char* base = slash ? slash + 1 : file;
            long pid = atol(value);
            const struct task* t = NULL;
            for (int i = ntasks - 1; i >= 0 && !t; --i) {
                if (tasks[i].pid == pid) t = &tasks[i];
            }
            if (!named(base, "f-", v) || !t || !named(t->comm, "sup-", v)) continue;
            ++starts;
            unsigned long flags = strtoul(t->flags, NULL, 16);
            if (t->flags[0] && (flags & 0x100) && (flags & 0x4000)) {
                ++good;
            } else {
                ++bad;
                printf("pid %ld (%s) made with clone flags %s\n", pid, file, t->flags[0] ? t->flags : "(none)");
            }
            if (!strstr(seen_flags, t->flags) && strlen(seen_flags) + strlen(t->flags) + 2 < sizeof seen_flags) {
                strcat(seen_flags, " ");
                strcat(seen_flags, t->flags);
            }
        }
    }
    fclose(in);
    printf("starts %d vfork-clones %d other %d flags%s\n", starts, good, bad, seen_flags);
    return 0;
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
    if (argc == 3 && !strcmp(argv[1], "setclock")) {
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += atol(argv[2]);
        return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : 1;
    }
    if (argc == 4 && !strcmp(argv[1], "clones")) return clone_report(argv[2], argv[3]);
    fprintf(stderr, "usage: board_probe now | mtime PATH | waitfor PATH MS [TEXT] | setclock DELTA | clones TRACE V\n");
    return 2;
}
