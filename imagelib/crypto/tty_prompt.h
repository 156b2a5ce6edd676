#pragma once

// Secrets typed at the controlling terminal: always /dev/tty, never standard
// input, so that a pipe or a file there is not taken for the user's answer
// and a process without a terminal fails at once instead of waiting.

#include <cstddef>
#include <cstdint>

namespace tty {

enum class LineRead { kRead, kNoTerminal, kEndOfInput, kTooLong };

// Writes the prompt to the terminal, reads one line with echo off (the old
// settings come back however the read ends) and puts it, without its newline,
// into buf[0, *len). Anything but kRead leaves buf[0, max) wiped and *len 0:
// no terminal, a line not ended by a newline, or one longer than max bytes.
LineRead read_hidden_line(const char* prompt, uint8_t* buf, size_t max, size_t* len);

// Writes text and a newline to the terminal; false when there is none.
bool say(const char* text);

}  // namespace tty
