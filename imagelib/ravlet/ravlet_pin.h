#pragma once

// Reading the PIN from the controlling terminal with echo off.

#include <cstddef>
#include <cstdint>
#include <string>

#include "imagelib/crypto/tty_prompt.h"

#include "imagelib/crypto/tty_prompt.h"

namespace ravlet {

inline constexpr size_t kPinMax = 255;

using PinRead = tty::LineRead;

// Writes the prompt to the terminal, reads one line without echo and puts it,
// without its newline, into pin[0, *len). Anything but kRead leaves no PIN:
// no terminal, a line not ended by a newline, or one longer than kPinMax.
PinRead read_pin(const char* prompt, uint8_t pin[kPinMax], size_t* len);

// The line that says why no PIN was read.
const char* pin_failure_text(PinRead r);

// What the key's answer to a PIN says, for the terminal where the PIN was
// asked: "wrong PIN, N tries left" (63 Cx) or "the ravlet's PIN is blocked"
// (69 83); empty for any other status word.
std::string pin_answer_text(int sw);

}  // namespace ravlet
