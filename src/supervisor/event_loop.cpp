// SPDX-License-Identifier: MIT
#include "files/messages.h"
#include "supervisor/event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "supervisor/run_dir_guard.h"
#include "supervisor/watchdog.h"

namespace kestal {

namespace {

// Global because a signal handler is handed no state; -1 while no pipe is open.
int g_wake_write_fd = -1;

void on_child_ended(int) {
    // The write may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    const char byte = 0;
    (void)!::write(g_wake_write_fd, &byte, 1);
    errno = saved;
}

bool loop_needs_poll(const SupervisorState* state) {
    return state->watchdog.on || state->config.independent_restarts || state->config.unpack_timeout > 0;
}

// Needs a non-blocking descriptor: the read that finds the pipe empty must fail, not wait. Several
// endings may be drained as one wake-up.
void drain(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so a 32-bit time_t cannot overflow: 5 s and 250000000 ns give
    // 5250.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long wall_seconds() { return static_cast<long long>(std::time(nullptr)); }

bool open_wake_channel(SupervisorState* state) {
    if (!loop_needs_poll(state)) return true;
    int fds[2];
    // Non-blocking also for the handler: on a full pipe its write fails instead of hanging, and
    // the bytes already there still wake the loop.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Set before the handler is installed, which may run at once.
        g_wake_write_fd = fds[1];
        struct sigaction action {};
        action.sa_handler = on_child_ended;
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ::sigemptyset(&action.sa_mask);
        if (::sigaction(SIGCHLD, &action, nullptr) == 0) {
            state->wake = WakeChannel{true, fds[0]};
            return true;
        }
        ::close(fds[0]);
        ::close(fds[1]);
        g_wake_write_fd = -1;
    }
    // Without it only the plain waits are left: what needs more is left off.
    const char* reason = std::strerror(errno);
    if (state->config.independent_restarts || state->config.unpack_timeout > 0) {
        say("independent_restarts and unpack_timeout off, cannot make the wake-up pipe: %s\n", reason);
    }
    state->config.independent_restarts = false;
    state->config.unpack_timeout = 0;
    close_watchdog(state, reason);
    return false;
}

void wait_for_events(SupervisorState* state, long long until_ms) {
    long long timeout = -1;
    if (until_ms >= 0) {
        // With until_ms 5000 and the clock at 4200, poll waits 800 ms at most.
        timeout = until_ms - monotonic_ms();
        if (timeout < 0) timeout = 0;
        // poll's limit is an int of milliseconds (about 24 days).
        if (timeout > 0x7fffffffLL) timeout = 0x7fffffffLL;
    }
    // poll skips negative descriptors, so a source that is off keeps its slot and the indexes
    // below stay fixed.
    pollfd fds[3] = {{state->wake.read_fd, POLLIN, 0},
                     {state->watchdog.on ? state->watchdog.socket_fd : -1, POLLIN, 0},
                     {run_dir_guard_fd(state), POLLIN, 0}};
    // Covers a timeout and an interruption by SIGCHLD; in the latter case the handler's byte stays
    // queued and ends the next wait at once.
    if (::poll(fds, 3, static_cast<int>(timeout)) <= 0) return;
    // Emptied before the caller reaps, so a child ending after this leaves a fresh byte.
    if (fds[0].revents & POLLIN) drain(state->wake.read_fd);
    // The socket's name first: pings that the old name lost are not charged.
    if (fds[2].revents & POLLIN) take_run_dir_notice(state);
    if (fds[1].revents & POLLIN) read_pings(state);
}

}  // namespace kestal
