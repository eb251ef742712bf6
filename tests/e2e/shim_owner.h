/* Shared by the LD_PRELOAD shims of the end-to-end tests.
 *
 * A shim acts only in the first process that loads it, the supervisor: that
 * process records its pid in KESTAL_SHIM_OWNER, which its children inherit
 * together with LD_PRELOAD, so in every later process (supervised programs,
 * killall, the unpack tool) the shim stands aside.  The tests give
 * LD_PRELOAD to the supervisor alone, and the owner drops it from its
 * environment, so the programs it starts do not even load the shim (which
 * they could not: under an emulator the shim is built for the emulated
 * machine, and the programs are the host's). */
#ifndef KESTAL_E2E_SHIM_OWNER_H
#define KESTAL_E2E_SHIM_OWNER_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int shim_is_owner(void) {
    static int owner_pid = -1;
    if (owner_pid < 0) {
        const char* recorded = getenv("KESTAL_SHIM_OWNER");
        if (recorded) {
            owner_pid = atoi(recorded);
        } else {
            char self[32];
            owner_pid = (int)getpid();
            snprintf(self, sizeof self, "%d", owner_pid);
            setenv("KESTAL_SHIM_OWNER", self, 1);
            unsetenv("LD_PRELOAD");
        }
    }
    /* Checked on every call: a child between fork and exec is no owner. */
    return owner_pid == (int)getpid();
}

#endif
