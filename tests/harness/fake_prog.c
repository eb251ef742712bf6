/* SPDX-License-Identifier: MIT */
/* A stand-in for a supervised program, for the end-to-end tests.
 *
 * It is copied into the sandbox under whatever name a test needs; that name
 * is the basename of argv[0] (the supervisor passes the path it executes as
 * argv[0]).  Every start is appended to FAKE_DIR/<name>.log as one line
 *
 *     start TAB pid TAB fds TAB arg0 TAB arg1 ...
 *
 * where fds is the comma-separated list of descriptors open at start and each
 * argument has backslash, tab and newline escaped as \\, \t and \n.  A start
 * also creates the marker FAKE_DIR/<name>.start<N> (N counts from 1), which
 * other programs' plans can wait for.
 *
 * The Nth start then performs line N of FAKE_DIR/<name>.plan, a sequence of
 * actions done from left to right:
 *
 *     exit N          exit with status N
 *     signal N        die of signal N (no core dump)
 *     block           wait for ever
 *     sleepms N       pause N milliseconds
 *     drop SRC DST    copy file SRC to DST
 *     touch PATH      create an empty file
 *     waitfor PATH    wait until PATH exists (gives up with status 98)
 *     ping MS         from now on send "WATCHDOG=1" to $NOTIFY_SOCKET every
 *                     MS milliseconds (from a timer signal, so it goes on
 *                     while the program sleeps, waits or blocks)
 *     noping          stop those pings: the program hangs, as far as the
 *                     watchdog can tell
 *     pingchild MS    a child process of the program pings every MS ms in
 *                     its stead (with its own pid)
 *     blockabrt       block SIGABRT
 *     user UID:GID    go on as that user and group, with no supplementary
 *                     groups (the supervisor under test runs as root)
 *     symlink T PATH  create the symbolic link PATH to T
 *     swap A B        a child process exchanges the names A and B
 *                     (renameat2 RENAME_EXCHANGE) in a loop, as fast as
 *                     it can, until the program ends
 *     pingfor NAME MS a child process sends "WATCHDOG=1" every MS ms in
 *                     the name of program NAME's latest start: with that
 *                     pid in its SCM_CREDENTIALS, and without them (its own
 *                     pid, from the kernel) when the kernel refuses that
 *
 * The watchdog variables of its environment (NOTIFY_SOCKET, WATCHDOG_USEC,
 * WATCHDOG_PID), as NAME=VALUE lines, go to FAKE_DIR/<name>.env.<pid> before
 * the start is logged; the file is empty when there are none.  What the
 * program inherited of its descriptors and limits goes to
 * FAKE_DIR/<name>.io.<pid>, as the lines
 *
 *     stdout_nonblock=0|1     descriptor 1 has O_NONBLOCK (-1: not open)
 *     nofile=SOFT HARD        RLIMIT_NOFILE ("unlimited" for RLIM_INFINITY)
 *
 * With FAKE_PRIVS=1 in its environment, what the program runs with goes to
 * FAKE_DIR/<name>.privs.<pid> first of all (before the program sets its own
 * core limit): the Uid, Gid, Groups, Cap* and NoNewPrivs lines of
 * /proc/self/status, the whole of /proc/self/limits, and the lines
 *
 *     oom_score_adj=N         /proc/self/oom_score_adj
 *     nice=N                  getpriority()
 *     raw_socket=0|1          socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) succeeded
 *
 * A line that ends without exit, signal or block blocks; so does a start
 * beyond the last line.  SIGTERM, at any time, appends "term TAB pid" to the
 * log and exits with status 0.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define FAKE_DIR "/tmp/fake"
#define WAITFOR_LIMIT_MS (120 * 1000)

static char g_log_path[PATH_MAX];
static char g_term_line[64];
static size_t g_term_len;

static void die(const char* what) {
    fprintf(stderr, "fake_prog: %s: %s\n", what, strerror(errno));
    _exit(97);
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void append_escaped(char* out, size_t size, size_t* len, const char* text) {
    for (const char* p = text; *p; ++p) {
        const char* rep = NULL;
        char one[2] = {*p, '\0'};
        if (*p == '\\') rep = "\\\\";
        else if (*p == '\t') rep = "\\t";
        else if (*p == '\n') rep = "\\n";
        else rep = one;
        size_t n = strlen(rep);
        if (*len + n + 1 >= size) die("start line too long");
        memcpy(out + *len, rep, n);
        *len += n;
    }
    out[*len] = '\0';
}

static void append_text(char* out, size_t size, size_t* len, const char* text) {
    size_t n = strlen(text);
    if (*len + n + 1 >= size) die("start line too long");
    memcpy(out + *len, text, n + 1);
    *len += n;
}

/* Descriptors open right now, ascending, without the one used to list them. */
static void list_fds(char* out, size_t size) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) die("opendir /proc/self/fd");
    int own = dirfd(dir);
    int fds[256];
    int count = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL && count < 256) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != own) fds[count++] = fd;
    }
    closedir(dir);
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && fds[j - 1] > fds[j]; --j) {
            int t = fds[j];
            fds[j] = fds[j - 1];
            fds[j - 1] = t;
        }
    }
    size_t len = 0;
    out[0] = '\0';
    for (int i = 0; i < count; ++i) {
        char num[16];
        snprintf(num, sizeof num, i ? ",%d" : "%d", fds[i]);
        append_text(out, size, &len, num);
    }
}

/* Appends the start line under a lock and returns the number of this start. */
static int record_start(int argc, char** argv, const char* fds) {
    static char line[65536];
    size_t len = 0;
    char head[64];
    snprintf(head, sizeof head, "start\t%d\t", (int)getpid());
    append_text(line, sizeof line, &len, head);
    append_text(line, sizeof line, &len, fds);
    for (int i = 0; i < argc; ++i) {
        append_text(line, sizeof line, &len, "\t");
        append_escaped(line, sizeof line, &len, argv[i]);
    }
    append_text(line, sizeof line, &len, "\n");

    int fd = open(g_log_path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die(g_log_path);
    if (flock(fd, LOCK_EX) != 0) die("flock");
    int starts = 1;
    char buf[4096];
    char prev = '\n';
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (prev == '\n' && buf[i] == 's') ++starts; /* only start lines begin with 's' */
            prev = buf[i];
        }
        off += n;
    }
    if (write(fd, line, len) != (ssize_t)len) die("write log");
    close(fd);
    return starts;
}

static void on_term(int sig) {
    (void)sig;
    int fd = open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, g_term_line, g_term_len);
        close(fd);
    }
    _exit(0);
}

static int g_notify_fd = -1;
static struct sockaddr_un g_notify_addr;

static void send_ping(void) {
    static const char ping[] = "WATCHDOG=1";
    (void)!sendto(g_notify_fd, ping, sizeof ping - 1, MSG_NOSIGNAL, (const struct sockaddr*)&g_notify_addr,
                  sizeof g_notify_addr);
}

static void on_alarm(int sig) {
    (void)sig;
    int saved = errno;
    send_ping();
    errno = saved;
}

static void open_notify_socket(void) {
    if (g_notify_fd >= 0) return;
    const char* path = getenv("NOTIFY_SOCKET");
    if (!path || strlen(path) >= sizeof g_notify_addr.sun_path) {
        fprintf(stderr, "fake_prog: no usable NOTIFY_SOCKET\n");
        _exit(95);
    }
    g_notify_addr.sun_family = AF_UNIX;
    strcpy(g_notify_addr.sun_path, path);
    g_notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_notify_fd < 0) die("socket");
}

static void set_ping_timer(long ms) {
    struct itimerval every = {{ms / 1000, (ms % 1000) * 1000}, {ms / 1000, (ms % 1000) * 1000}};
    if (setitimer(ITIMER_REAL, &every, NULL) != 0) die("setitimer");
}

static void start_pings(long ms) {
    open_notify_socket();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, NULL);
    send_ping();
    set_ping_timer(ms);
}

static void ping_from_child(long ms) {
    open_notify_socket();
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        send_ping();
        sleep_ms(ms);
    }
}

static void become_user(const char* ids) {
    unsigned uid = 0;
    unsigned gid = 0;
    if (sscanf(ids, "%u:%u", &uid, &gid) != 2) {
        fprintf(stderr, "fake_prog: user needs UID:GID\n");
        _exit(95);
    }
    /* Started under those ids already (the row's "user"): nothing to change. */
    if (getuid() == uid && getgid() == gid) return;
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0) die("user");
}

static void swap_in_loop(const char* a, const char* b) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
#ifdef SYS_renameat2
        if (syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 2 /* RENAME_EXCHANGE */) != 0) sleep_ms(1);
#else
        char tmp[PATH_MAX];
        snprintf(tmp, sizeof tmp, "%s.swap", a);
        if (rename(b, tmp) != 0 || rename(a, b) != 0 || rename(tmp, a) != 0) sleep_ms(1);
#endif
    }
}

/* The pid of program `name`'s latest start, from its log; 0 when none. */
static int latest_start(const char* name) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.log", FAKE_DIR, name);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    int pid = 0;
    char line[8192];
    while (fgets(line, sizeof line, f)) {
        int found = 0;
        if (sscanf(line, "start\t%d\t", &found) == 1) pid = found;
    }
    fclose(f);
    return pid;
}

static void ping_for(const char* name, long ms) {
    open_notify_socket();
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static const char ping[] = "WATCHDOG=1";
    for (;;) {
        struct ucred cred = {latest_start(name), getuid(), getgid()};
        char control[CMSG_SPACE(sizeof cred)];
        memset(control, 0, sizeof control);
        struct iovec iov = {(void*)ping, sizeof ping - 1};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &g_notify_addr;
        msg.msg_namelen = sizeof g_notify_addr;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof cred);
        memcpy(CMSG_DATA(c), &cred, sizeof cred);
        if (sendmsg(g_notify_fd, &msg, MSG_NOSIGNAL) < 0) send_ping();
        sleep_ms(ms);
    }
}

static void block_abort(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    sigprocmask(SIG_BLOCK, &set, NULL);
}

static void record_environment(const char* name) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.env.%d", FAKE_DIR, name, (int)getpid());
    FILE* f = fopen(path, "we");
    if (!f) die(path);
    static const char* const names[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const char* value = getenv(names[i]);
        if (value) fprintf(f, "%s=%s\n", names[i], value);
    }
    fclose(f);
}

static void print_limit(FILE* f, rlim_t value) {
    if (value == RLIM_INFINITY) fputs("unlimited", f);
    else fprintf(f, "%llu", (unsigned long long)value);
}

/* Before anything of this program's own is opened: the limit is the one
 * handed over, and a small one must still leave room for this file. */
static void record_inherited(const char* name) {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) die("getrlimit");
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.io.%d", FAKE_DIR, name, (int)getpid());
    FILE* f = fopen(path, "we");
    if (!f) die(path);
    fprintf(f, "stdout_nonblock=%d\nnofile=", flags < 0 ? -1 : (flags & O_NONBLOCK) != 0);
    print_limit(f, nofile.rlim_cur);
    fputc(' ', f);
    print_limit(f, nofile.rlim_max);
    fputc('\n', f);
    fclose(f);
}

/* Copies the lines of `path` that start with one of `prefixes` (all when
 * null) to `f`. */
static void copy_lines(FILE* f, const char* path, const char* const* prefixes) {
    FILE* in = fopen(path, "re");
    if (!in) die(path);
    char line[512];
    while (fgets(line, sizeof line, in)) {
        int wanted = prefixes == NULL;
        for (const char* const* p = prefixes; p && *p && !wanted; ++p) wanted = strncmp(line, *p, strlen(*p)) == 0;
        if (wanted) fputs(line, f);
    }
    fclose(in);
}

static void record_privileges(const char* name) {
    static const char* const kStatus[] = {"Uid:", "Gid:", "Groups:", "Cap", "NoNewPrivs:", NULL};
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.privs.%d", FAKE_DIR, name, (int)getpid());
    FILE* f = fopen(path, "we");
    if (!f) die(path);
    copy_lines(f, "/proc/self/status", kStatus);
    copy_lines(f, "/proc/self/limits", NULL);
    fputs("oom_score_adj=", f);
    copy_lines(f, "/proc/self/oom_score_adj", NULL);
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) die("getpriority");
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    fprintf(f, "nice=%d\nraw_socket=%d\n", nice_value, raw >= 0);
    if (raw >= 0) close(raw);
    fclose(f);
}

static void block(void) {
    for (;;) pause();
}

static void touch(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die(path);
    close(fd);
}

static void drop(const char* src, const char* dst) {
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) die(src);
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die(dst);
    char buf[8192];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, (size_t)n) != n) die("write");
    }
    close(in);
    close(out);
}

static void wait_for(const char* path) {
    for (long waited = 0; access(path, F_OK) != 0; waited += 10) {
        if (waited >= WAITFOR_LIMIT_MS) {
            fprintf(stderr, "fake_prog: gave up waiting for %s\n", path);
            _exit(98);
        }
        sleep_ms(10);
    }
}

static void die_of_signal(int sig) {
    /* No core file anywhere, whatever core_pattern says. */
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(sig);
    _exit(96);
}

/* Reads line `number` (from 1) of the plan into `out`; empty when there is none. */
static void read_plan_line(const char* plan_path, int number, char* out, size_t size) {
    out[0] = '\0';
    FILE* f = fopen(plan_path, "re");
    if (!f) return;
    char line[4096];
    for (int i = 1; fgets(line, sizeof line, f); ++i) {
        if (i == number) {
            line[strcspn(line, "\n")] = '\0';
            snprintf(out, size, "%s", line);
            break;
        }
    }
    fclose(f);
}

static void run_step(char* step) {
    char* save = NULL;
    for (char* word = strtok_r(step, " ", &save); word; word = strtok_r(NULL, " ", &save)) {
        char* arg1 = NULL;
        char* arg2 = NULL;
        if (!strcmp(word, "block")) block();
        if (!strcmp(word, "noping")) {
            set_ping_timer(0);
            continue;
        }
        if (!strcmp(word, "blockabrt")) {
            block_abort();
            continue;
        }
        if (!strcmp(word, "exit") || !strcmp(word, "signal") || !strcmp(word, "sleepms") ||
            !strcmp(word, "touch") || !strcmp(word, "waitfor") || !strcmp(word, "drop") ||
            !strcmp(word, "ping") || !strcmp(word, "pingchild") || !strcmp(word, "user") ||
            !strcmp(word, "symlink") || !strcmp(word, "swap") || !strcmp(word, "pingfor")) {
            arg1 = strtok_r(NULL, " ", &save);
            if (!arg1) {
                fprintf(stderr, "fake_prog: %s needs an argument\n", word);
                _exit(95);
            }
        }
        if (!strcmp(word, "drop") || !strcmp(word, "symlink") || !strcmp(word, "swap") || !strcmp(word, "pingfor")) {
            arg2 = strtok_r(NULL, " ", &save);
            if (!arg2) {
                fprintf(stderr, "fake_prog: %s needs two arguments\n", word);
                _exit(95);
            }
        }
        if (!strcmp(word, "exit")) _exit(atoi(arg1));
        else if (!strcmp(word, "signal")) die_of_signal(atoi(arg1));
        else if (!strcmp(word, "sleepms")) sleep_ms(atol(arg1));
        else if (!strcmp(word, "touch")) touch(arg1);
        else if (!strcmp(word, "waitfor")) wait_for(arg1);
        else if (!strcmp(word, "drop")) drop(arg1, arg2);
        else if (!strcmp(word, "ping")) start_pings(atol(arg1));
        else if (!strcmp(word, "pingchild")) ping_from_child(atol(arg1));
        else if (!strcmp(word, "user")) become_user(arg1);
        else if (!strcmp(word, "symlink")) {
            if (symlink(arg1, arg2) != 0) die(arg2);
        } else if (!strcmp(word, "swap")) swap_in_loop(arg1, arg2);
        else if (!strcmp(word, "pingfor")) ping_for(arg1, atol(arg2));
        else {
            fprintf(stderr, "fake_prog: unknown action %s\n", word);
            _exit(95);
        }
    }
    block();
}

int main(int argc, char** argv) {
    char fds[1024];
    list_fds(fds, sizeof fds);

    const char* name = argc > 0 && argv[0][0] ? argv[0] : "unnamed";
    const char* slash = strrchr(name, '/');
    if (slash) name = slash + 1;
    snprintf(g_log_path, sizeof g_log_path, "%s/%s.log", FAKE_DIR, name);
    g_term_len = (size_t)snprintf(g_term_line, sizeof g_term_line, "term\t%d\n", (int)getpid());
    /* Armed before the start is recorded: a test that saw the start may end
       the supervisor at once, and the parent-death SIGTERM must be logged. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);

    const char* privs = getenv("FAKE_PRIVS");
    if (privs && strcmp(privs, "1") == 0) record_privileges(name);

    /* A watchdog's SIGABRT must leave no core file behind. */
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);

    record_inherited(name);
    record_environment(name);
    int number = record_start(argc, argv, fds);

    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s.start%d", FAKE_DIR, name, number);
    touch(path);

    char step[4096];
    snprintf(path, sizeof path, "%s/%s.plan", FAKE_DIR, name);
    read_plan_line(path, number, step, sizeof step);
    run_step(step);
    return 0;
}
