/* SPDX-License-Identifier: MIT */
/* Demo engine: a stand-in for the packet-inspection engine, used only by the
 * demo. It plays a short scripted story through the supervisor's exit codes:
 *   1st start            run 3 s, exit 0            (normal restart after 10 s)
 *   2nd start            drop an update, exit 130   (update, then plugin mode)
 *   started in plugin mode   exit 129               (failed boot, fall back)
 *   started with -r 129      run until stopped      (normal mode again)
 * Its step counter lives in the demo's private /tmp. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kStepFile[] = "/tmp/demo-engine.step";

static int next_step(void) {
    int step = 0;
    FILE *f = fopen(kStepFile, "r");
    if (f) {
        if (fscanf(f, "%d", &step) != 1) step = 0;
        fclose(f);
    }
    f = fopen(kStepFile, "w");
    if (f) {
        fprintf(f, "%d\n", step + 1);
        fclose(f);
    }
    return step;
}

static int has_arg(int argc, char **argv, const char *want) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], want) == 0) return 1;
    return 0;
}

static void say(const char *text) {
    printf("  [demo engine %d] %s\n", (int)getpid(), text);
    fflush(stdout);
}

static void on_term(int sig) {
    (void)sig;
    static const char msg[] = "  [demo engine] SIGTERM: supervisor gone, shutting down\n";
    (void)!write(STDOUT_FILENO, msg, sizeof msg - 1);
    _exit(0);
}

int main(int argc, char **argv) {
    signal(SIGTERM, on_term);
    char line[1024] = "started as";
    for (int i = 0; i < argc; ++i) {
        strncat(line, " ", sizeof line - strlen(line) - 1);
        strncat(line, argv[i], sizeof line - strlen(line) - 1);
    }
    say(line);

    if (has_arg(argc, argv, "-T")) {
        say("plugin mode: this plugin build cannot boot here, exit 129");
        sleep(2);
        return 129;
    }
    if (argc > 2 && strcmp(argv[1], "-r") == 0 && strcmp(argv[2], "129") == 0) {
        say("back in normal mode after the failed plugin boot; running");
        for (;;) pause();
    }
    switch (next_step()) {
    case 0:
        say("working for 3 s, then exit 0");
        sleep(3);
        return 0;
    default:
        say("dropping an update package into /tmp/.uci/ and exiting 130");
        sleep(2);
        if (system("cp ./demo-update.tgz /tmp/.uci/ttupgrade.tgz") != 0) say("could not drop the package");
        return 130;
    }
}
