/* Starts one command inside an end-to-end sandbox and waits for everything
 * it leaves behind.
 *
 *     sandbox_init [-C DIR] [-e NAME=VALUE]... [-p PIDFILE] FILE ARGV0 [ARG]...
 *
 * Executes FILE (searched in PATH when it has no slash) with the argument
 * vector ARGV0 ARG..., so the command can see any argv[0], in DIR and with the
 * extra environment given by -e (set for the command only).  With -p the
 * command's pid is written to PIDFILE.
 *
 * sandbox_init is a child subreaper: programs that the command started and
 * left behind come to it when the command ends, and it waits for them too
 * (they are the supervisor's children, ended by their parent-death SIGTERM).
 * Its own exit status is the command's: the exit status, or 128 plus the
 * number of the signal that killed it.  Descriptors it inherits pass on to the
 * command unchanged.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static void usage(void) {
    fprintf(stderr, "usage: sandbox_init [-C DIR] [-e NAME=VALUE]... [-p PIDFILE] FILE ARGV0 [ARG]...\n");
    exit(126);
}

int main(int argc, char** argv) {
    const char* dir = NULL;
    const char* pid_file = NULL;
    char* env[32];
    int env_count = 0;
    int opt;
    while ((opt = getopt(argc, argv, "+C:e:p:")) != -1) {
        switch (opt) {
            case 'C': dir = optarg; break;
            case 'p': pid_file = optarg; break;
            case 'e':
                if (env_count == 32 || !strchr(optarg, '=')) usage();
                env[env_count++] = optarg;
                break;
            default: usage();
        }
    }
    if (argc - optind < 2) usage();
    const char* file = argv[optind];
    char** command = argv + optind + 1;

    /* When started through nsenter, go down with the caller. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    pid_t child = fork();
    if (child < 0) {
        perror("sandbox_init: fork");
        return 126;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, 0);
        if (dir && chdir(dir) != 0) {
            fprintf(stderr, "sandbox_init: cannot enter %s: %s\n", dir, strerror(errno));
            _exit(126);
        }
        for (int i = 0; i < env_count; ++i) putenv(env[i]);
        execvp(file, command);
        fprintf(stderr, "sandbox_init: cannot execute %s: %s\n", file, strerror(errno));
        _exit(127);
    }
    if (pid_file) {
        /* Written whole under a temporary name, so a reader never sees half. */
        char temp[4096];
        snprintf(temp, sizeof temp, "%s.part", pid_file);
        FILE* f = fopen(temp, "we");
        if (f) {
            fprintf(f, "%d\n", (int)child);
            if (fclose(f) == 0) rename(temp, pid_file);
        }
    }

    int result = 126;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break; /* ECHILD: nothing is left */
        }
        if (pid == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}
