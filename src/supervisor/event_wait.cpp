// SPDX-License-Identifier: MIT
// The event wait (a leaf; see event_wait.h).
#include "supervisor/event_wait.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "supervisor/clock.h"

// uClibc-ng's header stops at TFD_TIMER_ABSTIME; the kernel has had this
// flag since 3.0, and an older one refuses it (the wall-clock watch is then
// left off).
#ifndef TFD_TIMER_CANCEL_ON_SET
#define TFD_TIMER_CANCEL_ON_SET (1 << 1)
#endif

namespace kestal {

namespace {

int g_wake_write_fd = -1;

void on_child_ended(int) {
    const int saved = errno;
    const char byte = 0;
    (void)!::write(g_wake_write_fd, &byte, 1);
    errno = saved;
}

void drain(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

// Far enough never to be due: the wall-clock timer is only there to be
// cancelled when the clock is set.
constexpr time_t kNeverSeconds = 0x7fffffff;

int open_clock_set_watch() {
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return -1;
    itimerspec never{};
    never.it_value.tv_sec = kNeverSeconds;
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the clock was set since the watch was armed: it is armed again.
bool clock_was_set(int fd) {
    std::uint64_t expirations = 0;
    if (::read(fd, &expirations, sizeof expirations) >= 0 || errno != ECANCELED) return false;
    itimerspec never{};
    never.it_value.tv_sec = kNeverSeconds;
    ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr);
    return true;
}

// Puts `until_ms` on the timer (negative: disarmed). False when there is no
// timer to carry it.
bool arm_timer(WakeChannel* wake, long long until_ms) {
    if (wake->timer_fd < 0) return false;
    if (until_ms == wake->timer_armed_ms) return true;
    itimerspec when{};
    // Zero disarms; a deadline already passed is made due at once.
    if (until_ms >= 0) when.it_value = until_ms > 0 ? timespec_of_ms(until_ms) : timespec{0, 1};
    if (::timerfd_settime(wake->timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
    wake->timer_armed_ms = until_ms;
    return true;
}

int poll_timeout(long long until_ms) {
    if (until_ms < 0) return -1;
    long long timeout = until_ms - monotonic_ms();
    if (timeout < 0) timeout = 0;
    // poll's limit is an int of milliseconds (about 24 days).
    if (timeout > 0x7fffffffLL) timeout = 0x7fffffffLL;
    return static_cast<int>(timeout);
}

}  // namespace

bool loop_needs_poll(const SupervisorState* state) {
    return state->watchdog.on || state->config.independent_restarts || state->config.unpack_timeout > 0;
}

int open_wake_channel(SupervisorState* state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    g_wake_write_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = on_child_ended;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;  // (the mask: empty, as zeroed)
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        g_wake_write_fd = -1;
        return error;
    }
    const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    state->wake = WakeChannel{true, fds[0], timer_fd, open_clock_set_watch(), -1};
    return 0;
}

Ready wait_for_events(SupervisorState* state, long long until_ms) {
    WakeChannel& wake = state->wake;
    const int timeout = arm_timer(&wake, until_ms) ? -1 : poll_timeout(until_ms);
    const int guard_fd = state->run_dir_guard.on ? state->run_dir_guard.inotify_fd : -1;
    pollfd fds[5] = {{wake.read_fd, POLLIN, 0},
                     {state->watchdog.on ? state->watchdog.socket_fd : -1, POLLIN, 0},
                     {wake.timer_fd, POLLIN, 0},
                     {wake.clock_fd, POLLIN, 0},
                     {guard_fd, POLLIN, 0}};
    Ready ready{};
    if (::poll(fds, 5, timeout) > 0) {
        if (fds[0].revents & POLLIN) drain(wake.read_fd);
        ready.run_dir_event = (fds[4].revents & POLLIN) != 0;
        if (fds[2].revents & POLLIN) {
            drain(wake.timer_fd);
            wake.timer_armed_ms = -1;  // expired: a one-shot timer holds nothing now
        }
        ready.clock_set = (fds[3].revents & POLLIN) && clock_was_set(wake.clock_fd);
    }
    // On every way out, an interrupted wait's too: the deadlines judged next
    // must see the pings already queued.
    ready.datagrams = state->watchdog.on;
    return ready;
}

}  // namespace kestal
