// SPDX-License-Identifier: MIT
/* Shared by the LD_PRELOAD shims of the end-to-end tests; included once by
 * each shim.
 *
 * A shim acts only in the process that the tests preload it into, the
 * supervisor (its owner). The programs the supervisor starts (supervised
 * programs, killall, the shell and the unpack tool) must not even load it:
 * the shim is built for the supervisor's machine, and they may be another
 * machine's. So the owner records its pid in KESTAL_SHIM_OWNER and drops
 * LD_PRELOAD from its environment before it executes anything; a process that
 * loads the shim all the same and finds an owner recorded stands aside.
 *
 * When that happens: where the C library has set up the environment before
 * a preloaded library's constructors run (glibc), the constructor does it.
 * uClibc-ng's loader runs them earlier, and what they change there is lost;
 * then it is done at the shim's first interposed call. Each shim therefore
 * also interposes the calls with which the supervisor executes programs
 * (execv, execvp and system), so that none is started before it. When a child
 * between clone and exec comes first, it decides on the supervisor's behalf:
 * the child shares the supervisor's memory (or has a copy of it), so the
 * supervisor's environment is the one it changes (or one that the exec takes
 * along), and the decision names the supervisor, recorded as the process that
 * loaded the shim.
 *
 * A shim that defines system() itself defines KESTAL_SHIM_DEFINES_SYSTEM
 * before including this file, and calls shim_is_owner() before running the
 * command. */
#ifndef KESTAL_E2E_SHIM_OWNER_H
#define KESTAL_E2E_SHIM_OWNER_H

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern char** environ;

static int g_shim_loader_pid = -1; /* the process that loaded the shim */
static int g_shim_owner_pid = -1;  /* decided: the owner's pid */

/* The first decision in the owner's memory drops LD_PRELOAD, before anything
 * else changes the environment (a caller holding the old array then holds
 * one without it), and records the owner. */
static void shim_decide_owner(void) {
    const char* recorded = getenv("KESTAL_SHIM_OWNER");
    if (recorded) {
        g_shim_owner_pid = atoi(recorded);
        return;
    }
    char owner[32];
    snprintf(owner, sizeof owner, "%d", g_shim_loader_pid);
    unsetenv("LD_PRELOAD");
    setenv("KESTAL_SHIM_OWNER", owner, 1);
    g_shim_owner_pid = g_shim_loader_pid;
}

static int shim_is_owner(void) {
    if (g_shim_owner_pid < 0) {
        if (!environ) return 0; /* too early to tell: a constructor under uClibc-ng */
        shim_decide_owner();
    }
    /* Checked on every call: a child between clone and exec is no owner. */
    return g_shim_owner_pid == (int)getpid();
}

__attribute__((constructor)) static void shim_owner_init(void) {
    g_shim_loader_pid = (int)getpid();
    (void)shim_is_owner();
}

typedef int (*shim_exec_fn)(const char*, char* const[]);

/* The next definitions, looked up once (a child that looks one up first
 * stores the same value in the memory it shares). */
static shim_exec_fn g_shim_real_execv;
static shim_exec_fn g_shim_real_execvp;

/* A shim may look at what is executed (KESTAL_SHIM_EXEC_HOOK names a
 * function of the path and the argument vector). */
static int shim_exec(const char* name, shim_exec_fn* real, const char* file, char* const argv[]) {
    (void)shim_is_owner();
#ifdef KESTAL_SHIM_EXEC_HOOK
    KESTAL_SHIM_EXEC_HOOK(file, argv);
#endif
    if (!*real) *real = (shim_exec_fn)dlsym(RTLD_NEXT, name);
    if (!*real) {
        errno = ENOSYS;
        return -1;
    }
    return (*real)(file, argv);
}

int execv(const char* path, char* const argv[]) { return shim_exec("execv", &g_shim_real_execv, path, argv); }
int execvp(const char* file, char* const argv[]) { return shim_exec("execvp", &g_shim_real_execvp, file, argv); }

#ifndef KESTAL_SHIM_DEFINES_SYSTEM
int system(const char* command) {
    (void)shim_is_owner();
    int (*real_system)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "system");
    return real_system ? real_system(command) : -1;
}
#endif

#endif
