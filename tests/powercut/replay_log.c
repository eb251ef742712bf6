/* SPDX-License-Identifier: MIT */
/* Replays a dm-log-writes log onto a device, one entry at a time, and runs a
 * check after every entry that changes the device.
 *
 *   replay_log [--from MARK] LOG TARGET [CHECK ARGS...]
 *
 * The log (what the kernel's dm-log-writes target wrote to its log device):
 *   sector 0     super block: magic, version 1, number of entries, sector size
 *   then, one per entry, a header block of one sector: the target sector, the
 *   number of sectors, flags (FLUSH 1, FUA 2, DISCARD 4, MARK 8) and a data
 *   length; a mark carries its name inline after the header, a write its data
 *   in the sectors that follow, a discard nothing.
 *
 * Writes reach the log in the order in which the device completed them and a
 * flush made them durable, so the target after entry N is exactly what a
 * device cut off at that point would hold (a discarded range reads as zeros
 * here, the worst a discard can leave). TARGET must start out zeroed.
 *
 * CHECK runs after each write or discard once the mark named by --from has
 * been replayed (from the start without it), with PC_STATE (states checked so
 * far, from 1), PC_ENTRY (the entry's index) and PC_MARK (the last mark seen)
 * in its environment. Its status is its own business: the check reports. On
 * its standard output this program prints one line per mark, and at the end
 * "replayed ENTRIES entries, STATES states checked".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define LOG_MAGIC 0x6a736677736872ULL
#define LOG_VERSION 1
#define FLAG_FLUSH 1
#define FLAG_FUA 2
#define FLAG_DISCARD 4
#define FLAG_MARK 8

struct super_block {
    uint64_t magic;
    uint64_t version;
    uint64_t nr_entries;
    uint32_t sectorsize;
} __attribute__((packed));

struct entry {
    uint64_t sector;
    uint64_t nr_sectors;
    uint64_t flags;
    uint64_t data_len;
} __attribute__((packed));

static void die(const char* what) {
    fprintf(stderr, "replay_log: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void read_at(int fd, void* buf, size_t len, off_t at) {
    char* p = buf;
    while (len > 0) {
        ssize_t n = pread(fd, p, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            die("read log");
        }
        p += n, len -= (size_t)n, at += n;
    }
}

static void write_at(int fd, const void* buf, size_t len, off_t at) {
    const char* p = buf;
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write target");
        p += n, len -= (size_t)n, at += n;
    }
}

/* A buffer of at least `len` bytes, aligned for O_DIRECT. */
static char* buffer_for(size_t len) {
    static char* buf;
    static size_t cap;
    if (len > cap) {
        free(buf);
        cap = len < (1u << 20) ? (1u << 20) : len;
        if (posix_memalign((void**)&buf, 4096, cap) != 0) die("memory");
    }
    return buf;
}

static void run_check(char** check, uint64_t state, uint64_t index, const char* mark) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, state);
    setenv("PC_STATE", text, 1);
    snprintf(text, sizeof text, "%" PRIu64, index);
    setenv("PC_ENTRY", text, 1);
    setenv("PC_MARK", mark, 1);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        execvp(check[0], check);
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int main(int argc, char** argv) {
    const char* from = NULL;
    int arg = 1;
    if (argc > 2 && strcmp(argv[1], "--from") == 0) from = argv[2], arg = 3;
    if (argc - arg < 2) {
        fprintf(stderr, "usage: replay_log [--from MARK] LOG TARGET [CHECK ARGS...]\n");
        return 2;
    }
    int log = open(argv[arg], O_RDONLY | O_CLOEXEC);
    if (log < 0) die(argv[arg]);
    /* O_DIRECT: every write is on the device itself, not in this program's
     * page cache, when the check maps it. */
    int target = open(argv[arg + 1], O_RDWR | O_DIRECT | O_CLOEXEC);
    if (target < 0) die(argv[arg + 1]);
    char** check = argc - arg > 2 ? argv + arg + 2 : NULL;

    struct super_block super;
    read_at(log, &super, sizeof super, 0);
    if (super.magic != LOG_MAGIC || super.version != LOG_VERSION || super.sectorsize < 512 ||
        super.sectorsize % 512 != 0) {
        fprintf(stderr, "replay_log: %s is no dm-log-writes log (magic %" PRIx64 ", version %" PRIu64 ")\n",
                argv[arg], super.magic, super.version);
        return 2;
    }
    const uint64_t ss = super.sectorsize;
    char header[4096];
    if (ss > sizeof header) {
        fprintf(stderr, "replay_log: sector size %" PRIu64 " not supported\n", ss);
        return 2;
    }

    char mark[256] = "";
    int checking = from == NULL;
    uint64_t states = 0;
    off_t at = (off_t)ss;
    for (uint64_t i = 0; i < super.nr_entries; ++i) {
        read_at(log, header, ss, at);
        at += (off_t)ss;
        struct entry e;
        memcpy(&e, header, sizeof e);
        if (e.flags & FLAG_MARK) {
            size_t len = e.data_len < sizeof mark - 1 ? (size_t)e.data_len : sizeof mark - 1;
            if (len > ss - sizeof e) len = ss - sizeof e;
            memcpy(mark, header + sizeof e, len);
            mark[len] = '\0';
            printf("mark %s at entry %" PRIu64 "\n", mark, i);
            if (from && strcmp(mark, from) == 0) checking = 1;
            continue;
        }
        if (e.nr_sectors == 0) continue; /* a flush alone changes nothing */
        const size_t len = (size_t)(e.nr_sectors * ss);
        char* buf = buffer_for(len);
        if (e.flags & FLAG_DISCARD) {
            memset(buf, 0, len);
        } else {
            read_at(log, buf, len, at);
            at += (off_t)len;
        }
        write_at(target, buf, len, (off_t)(e.sector * ss));
        if (checking && check) run_check(check, ++states, i, mark);
    }
    printf("replayed %" PRIu64 " entries, %" PRIu64 " states checked\n", super.nr_entries, states);
    return 0;
}
