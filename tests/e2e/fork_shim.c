/* LD_PRELOAD shim for the end-to-end tests: disturbs the supervisor's forks.
 *
 * The supervisor's calls of fork() are counted in the order it makes them:
 * one per killall run at the start of a boot pass, one per program started.
 * (system() does not go through fork().)
 *
 *   KESTAL_FAIL_FORK=N       the Nth call fails with EAGAIN
 *   KESTAL_SLOW_FORK=N:MS    the child of the Nth call waits MS milliseconds
 *                            before it goes on (towards its exec)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
#include <time.h>

#include "shim_owner.h"

__attribute__((constructor)) static void fork_shim_init(void) { (void)shim_is_owner(); }

pid_t fork(void) {
    static int calls = 0;
    pid_t (*real_fork)(void) = (pid_t (*)(void))dlsym(RTLD_NEXT, "fork");
    if (!shim_is_owner()) return real_fork();

    const int call = ++calls;
    const char* fail_at = getenv("KESTAL_FAIL_FORK");
    if (fail_at && call == atoi(fail_at)) {
        errno = EAGAIN;
        return -1;
    }
    pid_t pid = real_fork();
    const char* slow = getenv("KESTAL_SLOW_FORK");
    int slow_call = 0;
    long slow_ms = 0;
    if (pid == 0 && slow && sscanf(slow, "%d:%ld", &slow_call, &slow_ms) == 2 && call == slow_call) {
        struct timespec pause = {slow_ms / 1000, (slow_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    return pid;
}
