/* SPDX-License-Identifier: MIT */
/* An engine written as for systemd, unchanged: it asks libsystemd whether a
 * watchdog is wanted and pings it with sd_notify(), as a service under
 * systemd's WatchdogSec= would.  For the watchdog tests it also marks its
 * start (FAKE_DIR/<name>.started.<pid>) and stops pinging, but keeps
 * running, once FAKE_DIR/<name>.hang exists.  Without a watchdog it exits
 * with status 3. */
#define _GNU_SOURCE
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#define FAKE_DIR "/tmp/fake"

int main(int argc, char** argv) {
    (void)argc;
    const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    char started[PATH_MAX];
    char hang[PATH_MAX];
    snprintf(started, sizeof started, "%s/%s.started.%d", FAKE_DIR, name, (int)getpid());
    snprintf(hang, sizeof hang, "%s/%s.hang", FAKE_DIR, name);

    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return 3;
    FILE* f = fopen(started, "w");
    if (f) fclose(f);
    sd_notify(0, "READY=1");
    /* Half the interval, as systemd's documentation advises. */
    const struct timespec half = {(time_t)(usec / 2000000), (long)(usec / 2 % 1000000) * 1000};
    while (access(hang, F_OK) != 0) {
        sd_notify(0, "WATCHDOG=1");
        nanosleep(&half, NULL);
    }
    sd_notify(0, "STATUS=hung");
    for (;;) pause();
}
