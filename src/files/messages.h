// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// The supervisor's messages on standard output, written so that a reader
// who stops reading (a stuck logd, a hung login, a full FIFO) can never
// stall supervision: a message that the reader does not take at once is
// dropped and counted, and once the reader takes messages again one line
// says how many were lost. Every message that is taken is byte for byte the
// text formatted.
//
// The programs inherit descriptor 1 itself, blocking as it was handed over:
// the supervisor writes through a second, non-blocking open file description
// of the same pipe, FIFO or terminal (reopened through /proc/self/fd/1), or
// with MSG_DONTWAIT where descriptor 1 is a socket. A regular file, or an
// output that cannot be reopened, is written through descriptor 1 directly.
namespace kestal {

// Sets up the message channel for the descriptor 1 standing now; call once
// the standard descriptors are open. Without it messages go to descriptor 1.
void open_message_channel();

// printf's formatting, one write of at most kMessageMax bytes.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// puts: the text and a newline.
void say_line(const char* text);

// Writes `len` bytes as one message, without formatting and without
// allocating (also from a child that shares the supervisor's memory).
void say_bytes(const char* text, std::size_t len);

// `value` in decimal at `dst`, without stdio (also from a child that
// shares the supervisor's memory): the end of the digits, no NUL written.
char* put_decimal(char* dst, unsigned long value);

// Messages dropped since the last notice, for tests.
unsigned long dropped_messages();

// The longest message: a path under the data directory with its words.
inline constexpr std::size_t kMessageMax = 16 * 1024;

}  // namespace kestal
