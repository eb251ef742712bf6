/* SPDX-License-Identifier: MIT */
/* Replays a dm-log-writes log onto a device, one entry at a time, and runs a
 * check after every entry that changes the device.
 *
 *   replay_log [--from MARK] LOG TARGET [CHECK ARGS...]
 *   replay_log [--from MARK] --flash REGION MARKS ERASE LOG TARGET [CHECK ARGS...]
 *
 * The log (what the kernel's dm-log-writes target, or QEMU's blklogwrites
 * filter, wrote to its log device):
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
 * --flash: the log is that of a NOR flash's backing file (QEMU writes each
 * program and each erase through to it as one write), and the flash is
 * rebuilt in memory, starting erased (all 0xFF). REGION (OFFSET:LENGTH, in
 * bytes) is the partition under test: after each write into it, the whole
 * region is written to TARGET from its start (a RAM-backed MTD device that
 * the check mounts and may change), so every check starts from the state
 * itself. MARKS (OFFSET:LENGTH) is a partition set aside for marks, since the
 * guest cannot put marks into this log: each mark is the text "NAME\n" that
 * the guest programs at the start of the next free 512-byte slot there.
 * ERASE is the erase block size: an erase shows as a write of a whole,
 * aligned erase block of 0xFF, and before it a torn state is checked too,
 * its first half erased and the rest as it was (a cut in the middle of an
 * erase); PC_TORN=1 marks it.
 *
 * CHECK runs after each write or discard once the mark named by --from has
 * been replayed (from the start without it), with PC_STATE (states checked so
 * far, from 1), PC_ENTRY (the entry's index) and PC_MARK (the last mark seen)
 * in its environment. Its status is its own business: the check reports. On
 * its standard output this program prints one line per mark, and at the end
 * "replayed ENTRIES entries, STATES states checked".
 */
#define _GNU_SOURCE
#include <endian.h>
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

static void run_check(char** check, uint64_t state, uint64_t index, const char* mark, int torn) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, state);
    setenv("PC_STATE", text, 1);
    snprintf(text, sizeof text, "%" PRIu64, index);
    setenv("PC_ENTRY", text, 1);
    setenv("PC_MARK", mark, 1);
    setenv("PC_TORN", torn ? "1" : "0", 1);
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

/* A byte range of the flash, OFFSET:LENGTH. */
struct range {
    uint64_t offset;
    uint64_t length;
};

static int parse_range(const char* text, struct range* r) {
    char* end;
    r->offset = strtoull(text, &end, 0);
    if (*end != ':') return 0;
    r->length = strtoull(end + 1, &end, 0);
    return *end == '\0' && r->length > 0;
}

/* The flash being rebuilt, and where its region under test goes. */
struct flash {
    struct range region, marks;
    uint64_t erase_size;
    char* region_image;  /* the region, as the flash holds it now */
    uint64_t next_slot;  /* marks slots already read */
    int target;
};

static int overlaps(const struct range* r, uint64_t at, uint64_t len) {
    return at < r->offset + r->length && r->offset < at + len;
}

static void put_region(const struct flash* f) {
    write_at(f->target, f->region_image, (size_t)f->region.length, 0);
}

/* Copies the part of a write at `at` that falls into the region. */
static void apply(struct flash* f, const char* data, uint64_t at, uint64_t len) {
    uint64_t from = at > f->region.offset ? at : f->region.offset;
    uint64_t to = at + len < f->region.offset + f->region.length ? at + len : f->region.offset + f->region.length;
    if (from < to) memcpy(f->region_image + (from - f->region.offset), data + (from - at), (size_t)(to - from));
}

/* A whole, aligned erase block of 0xFF inside the region. */
static int is_erase(const struct flash* f, const char* data, uint64_t at, uint64_t len) {
    if (len != f->erase_size || at < f->region.offset || at + len > f->region.offset + f->region.length ||
        (at - f->region.offset) % f->erase_size != 0)
        return 0;
    for (uint64_t i = 0; i < len; ++i)
        if ((unsigned char)data[i] != 0xFF) return 0;
    return 1;
}

/* The marks written by a write into the marks partition: each complete
 * "NAME\n" in a slot not read yet, in slot order. Returns 1 when `mark` changed. */
static int read_marks(struct flash* f, const char* data, uint64_t at, uint64_t len, char* mark, size_t cap,
                      uint64_t index) {
    int changed = 0;
    for (uint64_t slot_at = at; slot_at + 512 <= at + len; slot_at += 512) {
        if (slot_at < f->marks.offset || slot_at + 512 > f->marks.offset + f->marks.length) continue;
        uint64_t slot = (slot_at - f->marks.offset) / 512;
        if (slot < f->next_slot) continue;
        const char* text = data + (slot_at - at);
        size_t n = 0;
        while (n < 512 && text[n] != '\n' && (unsigned char)text[n] != 0xFF && text[n] != '\0') ++n;
        if (n == 512 || text[n] != '\n' || n == 0 || n >= cap) continue; /* not whole yet */
        memcpy(mark, text, n);
        mark[n] = '\0';
        f->next_slot = slot + 1;
        changed = 1;
        printf("mark %s at entry %" PRIu64 "\n", mark, index);
    }
    return changed;
}

static void usage(void) {
    fprintf(stderr, "usage: replay_log [--from MARK] [--flash REGION MARKS ERASE] LOG TARGET [CHECK ARGS...]\n");
    exit(2);
}

int main(int argc, char** argv) {
    const char* from = NULL;
    struct flash flash = {0};
    int flash_mode = 0;
    int arg = 1;
    while (arg < argc && argv[arg][0] == '-') {
        if (strcmp(argv[arg], "--from") == 0 && arg + 1 < argc) {
            from = argv[arg + 1];
            arg += 2;
        } else if (strcmp(argv[arg], "--flash") == 0 && arg + 3 < argc) {
            char* end;
            flash.erase_size = strtoull(argv[arg + 3], &end, 0);
            if (!parse_range(argv[arg + 1], &flash.region) || !parse_range(argv[arg + 2], &flash.marks) ||
                *end != '\0' || flash.erase_size == 0 || flash.marks.offset % 512 != 0)
                usage();
            flash_mode = 1;
            arg += 4;
        } else {
            usage();
        }
    }
    if (argc - arg < 2) usage();
    int log = open(argv[arg], O_RDONLY | O_CLOEXEC);
    if (log < 0) die(argv[arg]);
    /* O_DIRECT: every write is on the device itself, not in this program's
     * page cache, when the check maps it. A flash region goes whole to a
     * character device instead. */
    int target = open(argv[arg + 1], flash_mode ? O_WRONLY | O_CLOEXEC : O_RDWR | O_DIRECT | O_CLOEXEC);
    if (target < 0) die(argv[arg + 1]);
    char** check = argc - arg > 2 ? argv + arg + 2 : NULL;
    if (flash_mode) {
        flash.target = target;
        flash.region_image = malloc((size_t)flash.region.length);
        if (!flash.region_image) die("memory");
        memset(flash.region_image, 0xFF, (size_t)flash.region.length);
    }

    /* The log is little-endian, whatever the CPU that reads it. */
    struct super_block super;
    read_at(log, &super, sizeof super, 0);
    super.magic = le64toh(super.magic);
    super.version = le64toh(super.version);
    super.nr_entries = le64toh(super.nr_entries);
    super.sectorsize = le32toh(super.sectorsize);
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
    uint64_t states = 0, torn_states = 0;
    off_t at = (off_t)ss;
    for (uint64_t i = 0; i < super.nr_entries; ++i) {
        read_at(log, header, ss, at);
        at += (off_t)ss;
        struct entry e;
        memcpy(&e, header, sizeof e);
        e.sector = le64toh(e.sector);
        e.nr_sectors = le64toh(e.nr_sectors);
        e.flags = le64toh(e.flags);
        e.data_len = le64toh(e.data_len);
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
        if (!flash_mode) {
            write_at(target, buf, len, (off_t)(e.sector * ss));
            if (checking && check) run_check(check, ++states, i, mark, 0);
            continue;
        }
        const uint64_t byte = e.sector * ss;
        if (overlaps(&flash.marks, byte, len) &&
            read_marks(&flash, buf, byte, len, mark, sizeof mark, i) && from && strcmp(mark, from) == 0)
            checking = 1;
        if (!overlaps(&flash.region, byte, len)) continue;
        if (checking && check && is_erase(&flash, buf, byte, len)) {
            apply(&flash, buf, byte, len / 2);
            put_region(&flash);
            run_check(check, ++states, i, mark, 1);
            ++torn_states;
        }
        apply(&flash, buf, byte, len);
        if (checking && check) {
            put_region(&flash);
            run_check(check, ++states, i, mark, 0);
        }
    }
    if (flash_mode)
        printf("replayed %" PRIu64 " entries, %" PRIu64 " states checked (%" PRIu64 " torn erases)\n",
               super.nr_entries, states, torn_states);
    else
        printf("replayed %" PRIu64 " entries, %" PRIu64 " states checked\n", super.nr_entries, states);
    return 0;
}
