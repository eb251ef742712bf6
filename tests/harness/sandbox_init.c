/* SPDX-License-Identifier: MIT */
/* Starts one command inside an end-to-end sandbox and waits for everything
 * it leaves behind.
 *
 *     sandbox_init [-c] [-C DIR] [-e NAME=VALUE]... [-p PIDFILE] FILE ARGV0 [ARG]...
 *
 * Executes FILE (searched in PATH when it has no slash) with the argument
 * vector ARGV0 ARG..., so the command can see any argv[0], in DIR and with the
 * extra environment given by -e (set for the command only).  With -p the
 * command's pid is written to PIDFILE.  With -c the system call close_range
 * answers ENOSYS, for sandbox_init and everything it starts, as on a kernel
 * before 5.9 (a seccomp filter; programs of another machine run under
 * qemu-user make this machine's system calls, so it covers them too).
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
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* The architecture whose system call numbers the filter knows: this
 * machine's. Calls made under another architecture's convention (i386 calls
 * on x86_64) pass unfiltered. */
#if defined(__x86_64__)
#define KESTAL_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define KESTAL_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define KESTAL_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif
#ifndef __NR_close_range
#define __NR_close_range 436 /* the same on each of the architectures above */
#endif

static void usage(void) {
    fprintf(stderr, "usage: sandbox_init [-c] [-C DIR] [-e NAME=VALUE]... [-p PIDFILE] FILE ARGV0 [ARG]...\n");
    exit(126);
}

/* From now on close_range fails with ENOSYS in this process and all that it
 * starts; the filter cannot be lifted. */
static void refuse_close_range(void) {
#ifdef KESTAL_AUDIT_ARCH
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KESTAL_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    /* Without the no-new-privileges bit only a privileged process may filter. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0) {
        return;
    }
    perror("sandbox_init: seccomp filter for close_range");
#else
    fprintf(stderr, "sandbox_init: -c is not built for this machine's architecture\n");
#endif
    exit(126);
}

int main(int argc, char** argv) {
    const char* dir = NULL;
    const char* pid_file = NULL;
    char* env[32];
    int env_count = 0;
    int opt;
    while ((opt = getopt(argc, argv, "+cC:e:p:")) != -1) {
        switch (opt) {
            case 'c': refuse_close_range(); break;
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
