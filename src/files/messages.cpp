// SPDX-License-Identifier: MIT
#include "files/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal {

namespace {

enum class Channel { kPlain, kReopened, kSocket };

Channel g_channel = Channel::kPlain;
int g_fd = STDOUT_FILENO;
unsigned long g_dropped = 0;

// One attempt at the whole message: true when all of it was taken. A pipe
// takes a message of up to PIPE_BUF bytes whole or not at all.
bool put(const char* text, std::size_t len) {
    while (len > 0) {
        const ssize_t n = g_channel == Channel::kSocket ? ::send(g_fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                        : ::write(g_fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The line about what was lost goes first, before the message that finds
// the reader back.
bool put_dropped_notice() {
    if (g_dropped == 0) return true;
    // Formatted by hand: a child that shares the supervisor's memory may be
    // the writer, and must not enter stdio.
    static constexpr char kText[] = " messages dropped: standard output was not read\n";
    char notice[24 + sizeof kText];
    char* const digits_end = put_decimal(notice, g_dropped);
    std::memcpy(digits_end, kText, sizeof kText - 1);
    if (!put(notice, static_cast<std::size_t>(digits_end - notice) + sizeof kText - 1)) return false;
    g_dropped = 0;
    return true;
}

}  // namespace

char* put_decimal(char* dst, unsigned long value) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *dst++ = digits[--n];
    return dst;
}

void open_message_channel() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        g_channel = Channel::kSocket;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    // A FIFO's reopening would wait for a reader without O_NONBLOCK; with it,
    // a FIFO or pipe without a reader fails with ENXIO and is written as it is.
    const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat reopened {};
    if (::fstat(fd, &reopened) != 0 || reopened.st_dev != st.st_dev || reopened.st_ino != st.st_ino) {
        ::close(fd);
        return;
    }
    g_fd = fd;
    g_channel = Channel::kReopened;
}

void say_bytes(const char* text, std::size_t len) {
    const int saved = errno;
    if (len > 0) {
        if (put_dropped_notice() && put(text, len)) {
            // taken
        } else {
            ++g_dropped;
        }
    }
    errno = saved;
}

void say(const char* format, ...) {
    char text[kMessageMax];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return;
    say_bytes(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
}

void say_line(const char* text) { say("%s\n", text); }

unsigned long dropped_messages() { return g_dropped; }

}  // namespace kestal
