/* SPDX-License-Identifier: MIT */
/* The floor of restart overhead: the least a supervisor can do.
 *
 *     bench_floor PROGRAM...
 *
 * Starts every PROGRAM (argv[0] is its path), and whenever one ends, starts
 * it again at once: waitpid, fork, exec and nothing else. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_PROGRAMS 8

static pid_t start(char* path) {
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {path, NULL};
        execv(path, argv);
        _exit(127);
    }
    return pid;
}

int main(int argc, char** argv) {
    pid_t pids[MAX_PROGRAMS] = {0};
    int count = argc - 1 < MAX_PROGRAMS ? argc - 1 : MAX_PROGRAMS;
    for (int i = 0; i < count; ++i) pids[i] = start(argv[i + 1]);
    for (;;) {
        pid_t ended = waitpid(-1, NULL, 0);
        if (ended < 0) return 1;
        for (int i = 0; i < count; ++i) {
            if (pids[i] == ended) pids[i] = start(argv[i + 1]);
        }
    }
}
