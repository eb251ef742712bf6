// SPDX-License-Identifier: MIT
// kestal-supervisor: keeps the programs of its directory running.
#include <csignal>
#include <cstdio>
#include <new>

#include "supervisor/loop.h"
#include "files/fd.h"
#include "files/messages.h"
#include "supervisor/startup.h"

int main(int argc, char** argv) {
    // Before anything opens a file: the run file must not take the number of
    // a standard descriptor that the parent left closed.
    kestal::open_standard_fds();
    // Room for the supervisor's own descriptors beside an installation's;
    // every program it starts gets the limit it was given.
    kestal::raise_open_file_limit(kestal::kOwnDescriptorRoom);
    // Nothing inherited beyond stdin, stdout and stderr may stay open.
    kestal::close_inherited_fds(3);
    // A message that cannot be written, because the reader of a log pipe has
    // gone, is lost; it must not end supervision and every program with it.
    // Children start with SIGPIPE at its default again (launcher, installer).
    kestal::set_disposition(SIGPIPE, SIG_IGN);
    // Messages reach the log as they happen, and never stall supervision.
    kestal::open_message_channel();

    // Static (it is large), and never destroyed: the process ends with it,
    // which closes what it holds, so it registers no handler at exit.
    alignas(kestal::SupervisorState) static unsigned char storage[sizeof(kestal::SupervisorState)];
    kestal::SupervisorState* state = new (storage) kestal::SupervisorState{};
    if (kestal::start_up(argc, argv, state, kestal::kDefaultDirs) != 0) return 0;
    kestal::supervise(state);
    return 0;
}
