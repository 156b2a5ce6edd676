#include "imagelib/ravlet/ravlet_pin.h"

#include "imagelib/ravlet/ravlet_frames.h"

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
    case PinRead::kTooLong:
      return "cannot read PIN: longer than 255 characters";
  }
  return "cannot read PIN";
}

std::string pin_answer_text(int sw) {
  if (sw == kSwPinBlocked) return "the ravlet's PIN is blocked";
  if (!is_wrong_pin(sw)) return "";
  const int left = sw & 0x0F;
  return "wrong PIN, " + std::to_string(left) + (left == 1 ? " try left" : " tries left");
}

}  // namespace ravlet
