// SPDX-License-Identifier: MIT
// What the watchdog takes for a ping: the line "WATCHDOG=1" anywhere in a
// datagram of systemd's notify protocol, and nothing else.

#include <string>

#include <gtest/gtest.h>

#include "supervisor/watchdog.h"

namespace {

TEST(WatchdogPing, IsTheLineWatchdogEqualsOneAnywhereInTheDatagram) {
    const struct {
        std::string datagram;
        bool ping;
    } cases[] = {
        {"WATCHDOG=1", true},
        {"WATCHDOG=1\n", true},
        {"READY=1\nWATCHDOG=1", true},
        {"STATUS=busy\nWATCHDOG=1\nREADY=1\n", true},
        {"", false},
        {"READY=1", false},
        {"STATUS=WATCHDOG=1", false},
        {"WATCHDOG=10", false},
        {"WATCHDOG=0", false},
        {"WATCHDOG=trigger", false},
        {" WATCHDOG=1", false},
        {"WATCHDOG=1 ", false},
        {"watchdog=1", false},
        {std::string("WATCHDOG=1\0", 11), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestal::is_watchdog_ping(c.datagram), c.ping) << '"' << c.datagram << '"';
    }
}

}  // namespace
