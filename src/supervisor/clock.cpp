// SPDX-License-Identifier: MIT
// The clocks (the bottom floor).
#include "supervisor/clock.h"

#include <cerrno>
#include <cstdlib>

namespace kestal {

long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// (clock_gettime rather than time: one import less on the device.)
long long wall_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec);
}

// (lldiv: on 32-bit targets the compiler's own 64-bit division would link
// libgcc's helpers into the binary.)
timespec timespec_of_ms(long long ms) {
    const std::lldiv_t parts = std::lldiv(ms, 1000);
    return timespec{static_cast<time_t>(parts.quot), static_cast<long>(parts.rem) * 1000000L};
}

void sleep_until_ms(long long due_ms) {
    const timespec deadline = timespec_of_ms(due_ms);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace kestal
