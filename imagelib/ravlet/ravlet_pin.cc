#include "imagelib/ravlet/ravlet_pin.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "imagelib/sys/fd.h"

namespace ravlet {

namespace {

// The terminal with echo off for the lifetime of the object; the old
// settings come back however the read ends.
class QuietTerminal {
 public:
  QuietTerminal() : fd_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!fd_.valid() || tcgetattr(fd_.get(), &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    quiet_ = tcsetattr(fd_.get(), TCSAFLUSH, &quiet) == 0;
  }
  ~QuietTerminal() {
    if (quiet_) {
      tcsetattr(fd_.get(), TCSAFLUSH, &saved_);
      (void)write_all(fd_.get(), "\n");
    }
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  bool ok() const { return quiet_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  termios saved_{};
  bool quiet_ = false;
};

}  // namespace

PinRead read_pin(const char* prompt, uint8_t pin[kPinMax], size_t* len) {
  *len = 0;
  const QuietTerminal tty;
  // No echo, no PIN: a terminal that cannot be quietened is not asked.
  if (!tty.ok()) return PinRead::kNoTerminal;
  (void)write_all(tty.fd(), prompt);
  size_t have = 0;
  bool too_long = false;
  for (;;) {
    uint8_t c;
    const ssize_t n = read(tty.fd(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OPENSSL_cleanse(pin, kPinMax);
      return PinRead::kEndOfInput;
    }
    if (c == '\n') break;
    if (have < kPinMax) {
      pin[have++] = c;
    } else {
      too_long = true;  // read on to the end of the line, so nothing is left for later
    }
  }
  if (too_long) {
    OPENSSL_cleanse(pin, kPinMax);
    return PinRead::kTooLong;
  }
  *len = have;
  return PinRead::kRead;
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

}  // namespace ravlet
