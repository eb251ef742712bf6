/* SPDX-License-Identifier: MIT */
/* A stand-in for the device's unpack tool m01_load, for the end-to-end tests:
 * it runs its arguments as a command.
 *
 *     m01_load FILE [ARG]...
 *
 * executes FILE (searched in PATH when it has no slash) with the argument
 * vector FILE ARG..., in place of itself, as a shell script's `exec "$@"`
 * would; the supervisor's unpack command so becomes `tar -zxf PACKAGE -C
 * DIR` run by the sandbox's tar. Being compiled, it can be built for the
 * machine of the supervisor under test, so that the supervisor's shell
 * starts a program of that machine as on the device.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: m01_load COMMAND [ARG]...\n");
        return 126;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "m01_load: cannot execute %s: %s\n", argv[1], strerror(errno));
    return 127;
}
