#include "imagelib/crypto/tty_prompt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "imagelib/sys/fd.h"

namespace tty {

namespace {

UniqueFd open_terminal() { return UniqueFd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)); }

// The terminal with echo off for the lifetime of the object; the old
// settings come back however the read ends.
class QuietTerminal {
 public:
  QuietTerminal() : fd_(open_terminal()) {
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

LineRead read_hidden_line(const char* prompt, uint8_t* buf, size_t max, size_t* len) {
  *len = 0;
  const QuietTerminal tty;
  // No echo, no secret: a terminal that cannot be quietened is not asked.
  if (!tty.ok()) return LineRead::kNoTerminal;
  (void)write_all(tty.fd(), prompt);
  size_t have = 0;
  bool too_long = false;
  for (;;) {
    uint8_t c;
    const ssize_t n = read(tty.fd(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OPENSSL_cleanse(buf, max);
      return LineRead::kEndOfInput;
    }
    if (c == '\n') break;
    if (have < max) {
      buf[have++] = c;
    } else {
      too_long = true;  // read on to the end of the line, so nothing is left for later
    }
  }
  if (too_long) {
    OPENSSL_cleanse(buf, max);
    return LineRead::kTooLong;
  }
  *len = have;
  return LineRead::kRead;
}

bool say(const char* text) {
  const UniqueFd fd = open_terminal();
  return fd.valid() && write_all(fd.get(), std::string(text) + "\n");
}

}  // namespace tty
