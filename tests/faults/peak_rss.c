/* SPDX-License-Identifier: MIT */
/* Runs a program and notes its peak resident memory, for the fault tests.
 *
 *     peak_rss REPORT FILE ARGV0 [ARG]...
 *
 * Executes FILE with the argument vector ARGV0 ARG..., waits for it, writes
 * its peak resident set size in kB (ru_maxrss) to REPORT and ends with its
 * exit status, or 128 plus the number of the signal that killed it. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: peak_rss REPORT FILE ARGV0 [ARG]...\n");
        return 126;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("peak_rss: fork");
        return 126;
    }
    if (child == 0) {
        execv(argv[2], argv + 3);
        perror("peak_rss: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("peak_rss: wait4");
        return 126;
    }
    FILE* report = fopen(argv[1], "w");
    if (report) {
        fprintf(report, "%ld\n", usage.ru_maxrss);
        fclose(report);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
