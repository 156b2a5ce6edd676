/*
 * Forwards the PIN prompt to the terminal reader with kPinMax as the limit, and maps the reader's
 * result to a message.
 */
#include "imagelib/ravlet/ravlet_pin.h"

namespace ravlet {

PinRead read_pin(const char* prompt, uint8_t pin[kPinMax], size_t* len) {
  return tty::read_hidden_line(prompt, pin, kPinMax, len);
}

const char* pin_failure_text(PinRead r) {
  switch (r) {
    case PinRead::kRead:
      return "PIN read";
    case PinRead::kNoTerminal:
      return "cannot read PIN: no terminal";
    case PinRead::kEndOfInput:
      return "cannot read PIN: end of input";
    // The 255 is kPinMax written out.
    case PinRead::kTooLong:
      return "cannot read PIN: longer than 255 characters";
  }
  return "cannot read PIN";
}

}  // namespace ravlet
