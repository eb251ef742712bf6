/* SPDX-License-Identifier: MIT */
/* Demo engine: a stand-in for the packet-inspection engine, used only by the
 * demo. It plays a short scripted story through the supervisor's exit codes
 * and its watchdog (it pings every second while it works):
 *   1st start                 work 2 s, exit 0          (restart after 10 s)
 *   2nd start                 drop an update, exit 130  (update, plugin mode)
 *   started in plugin mode    crash: SIGILL             (the update is bad)
 *   started with -r 129       work 2 s, then hang       (the watchdog's SIGABRT)
 *   started with -r 6         work until stopped        (all up again)
 * Its step counter lives in the demo's private /tmp. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kStepFile[] = "/tmp/demo-engine.step";

static int next_step(void) {
    int step = 0;
    FILE *f = fopen(kStepFile, "r");
    if (f) {
        if (fscanf(f, "%d", &step) != 1) step = 0;
        fclose(f);
    }
    f = fopen(kStepFile, "w");
    if (f) {
        fprintf(f, "%d\n", step + 1);
        fclose(f);
    }
    return step;
}

static int has_arg(int argc, char **argv, const char *want) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], want) == 0) return 1;
    return 0;
}

static int restarted_after(int argc, char **argv, const char *code) {
    return argc > 2 && strcmp(argv[1], "-r") == 0 && strcmp(argv[2], code) == 0;
}

static void say(const char *text) {
    printf("  [demo engine %d] %s\n", (int)getpid(), text);
    fflush(stdout);
}

static void on_term(int sig) {
    (void)sig;
    static const char msg[] = "  [demo engine] SIGTERM: supervisor gone, shutting down\n";
    (void)!write(STDOUT_FILENO, msg, sizeof msg - 1);
    _exit(0);
}

/* The watchdog ping, as README's section for authors of supervised programs
 * gives it: one datagram to $NOTIFY_SOCKET; nothing when not watched. */
static void watchdog_ping(void) {
    static int fd = -1;
    static struct sockaddr_un addr;
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || strlen(path) >= sizeof addr.sun_path) return;
    if (fd < 0) {
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    (void)sendto(fd, "WATCHDOG=1", 10, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr *)&addr, sizeof addr);
}

/* Works for `seconds` (for ever when negative), pinging once a second. */
static void work(int seconds) {
    for (int left = seconds; seconds < 0 || left > 0; --left) {
        watchdog_ping();
        sleep(1);
    }
    watchdog_ping();
}

int main(int argc, char **argv) {
    signal(SIGTERM, on_term);
    /* Its crashes are part of the story: no core files from them. */
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    char line[1024] = "started as";
    for (int i = 0; i < argc; ++i) {
        strncat(line, " ", sizeof line - strlen(line) - 1);
        strncat(line, argv[i], sizeof line - strlen(line) - 1);
    }
    say(line);

    if (has_arg(argc, argv, "-T")) {
        say("plugin mode: this update was built for another CPU, illegal instruction");
        usleep(500 * 1000);
        raise(SIGILL);
        return 1;
    }
    if (restarted_after(argc, argv, "129")) {
        say("back in normal mode; working 2 s, then stuck in a deadlock (no more pings)");
        work(2);
        for (;;) pause();
    }
    if (restarted_after(argc, argv, "6")) {
        say("restarted after the watchdog's SIGABRT; working, pinging every second");
        work(-1);
    }
    switch (next_step()) {
    case 0:
        say("working 2 s, then exit 0");
        work(2);
        return 0;
    default:
        say("dropping an update package into /tmp/.uci/ and exiting 130");
        work(1);
        if (system("cp ./demo-update.tgz /tmp/.uci/ttupgrade.tgz") != 0) say("could not drop the package");
        return 130;
    }
}
