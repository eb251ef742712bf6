/* SPDX-License-Identifier: MIT */
/* The negative control of the power-cut replays: a deliberately unsafe
 * writer. Preloaded into the supervisor (LD_PRELOAD), this rename() writes
 * the boot-check record over the old one in place (truncate, then write)
 * instead of renaming the complete new file over it, so a cut between the
 * two leaves an empty or partial record. Every other rename is the real one.
 * The replay must report those states; if it does not, it cannot fail. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int real_rename(const char* from, const char* to) {
#ifdef SYS_rename
    return (int)syscall(SYS_rename, from, to);
#else
    return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
#endif
}

int rename(const char* from, const char* to) {
    const char* base = strrchr(to, '/');
    base = base ? base + 1 : to;
    if (strcmp(base, ".bootchk") != 0) return real_rename(from, to);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    char buf[512];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        /* One byte at a time: each its own write, as a slow writer's would be. */
        for (ssize_t i = 0; i < n; ++i)
            if (write(out, buf + i, 1) != 1) n = -1;
        if (n < 0) break;
        fsync(out);
    }
    close(in);
    close(out);
    return n < 0 ? -1 : unlink(from);
}
