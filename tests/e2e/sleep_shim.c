/* LD_PRELOAD shim for the end-to-end tests: sleep() returns at once.
 *
 * In the supervisor, every sleep(N) appends the line "N" to the file named by
 * KESTAL_SLEEP_LOG and returns 0 (the whole delay served) after a real pause
 * of a few milliseconds, so that restart delays of up to two hours pass in an
 * instant while the test can still see each delay that was asked for. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include "shim_owner.h"

__attribute__((constructor)) static void sleep_shim_init(void) { (void)shim_is_owner(); }

unsigned int sleep(unsigned int seconds) {
    if (!shim_is_owner()) {
        unsigned int (*real_sleep)(unsigned int) = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
        return real_sleep ? real_sleep(seconds) : 0;
    }
    const char* log_path = getenv("KESTAL_SLEEP_LOG");
    if (log_path) {
        int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[32];
            int len = snprintf(line, sizeof line, "%u\n", seconds);
            (void)!write(fd, line, (size_t)len);
            close(fd);
        }
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
    return 0;
}
