#pragma once

// A pseudo-terminal that the test holds open itself, with a thread that
// plays a boot loader on it: its settings can be read after the flasher has
// closed it, and its number is not given to another pty while the test
// holds it (a link to it never leads to a stranger's line).

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

namespace e2e {

// A pty the test holds open itself, so that its settings can be read after
// the flasher has closed it. It starts with settings the flasher would
// change (cooked, 9600 baud); a thread plays a boot loader on it once the
// flasher has made the line raw.
class HeldLine {
 public:
  // kHold: the first prompt, then silence; kChatter: the first prompt, then
  // line after line until the test ends; kSlowReader: as kFlash, but frames
  // are read a few bytes at a time, with pauses.
  enum class Mode { kFlash, kBadAck, kHold, kChatter, kSlowReader };

  explicit HeldLine(Mode mode) : mode_(mode) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(slave_, TCSANOW, &t);
    tcgetattr(slave_, &before_);
    peer_ = std::thread([this] { serve(); });
  }
  ~HeldLine() {
    stop_ = true;
    if (peer_.joinable()) peer_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  const std::string& path() const { return path_; }
  bool configured() const { return configured_; }
  // Frames answered with the right ack.
  int acked() const { return acked_; }
  // Every frame byte received so far, in order.
  std::vector<uint8_t> received() const {
    const std::lock_guard<std::mutex> lock(received_mutex_);
    return received_;
  }
  // The settings are as they were before the flasher opened the line.
  bool restored() const {
    termios now{};
    if (tcgetattr(slave_, &now) != 0) return false;
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
           now.c_cflag == before_.c_cflag && now.c_lflag == before_.c_lflag &&
           cfgetispeed(&now) == B9600 && cfgetospeed(&now) == B9600;
  }

 private:
  bool readable() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  bool read_n(uint8_t* buf, size_t n) {
    const bool slow = mode_ == Mode::kSlowReader;
    for (size_t got = 0, pieces = 0; got < n; ++pieces) {
      if (!readable()) return false;
      const ssize_t r = read(master_, buf + got, slow ? std::min<size_t>(n - got, 7) : n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
      if (slow && pieces % 16 == 15) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void say(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

  void serve() {
    // Until the flasher has applied its settings, bytes would be cooked.
    for (;;) {
      if (stop_) return;
      termios t{};
      if (tcgetattr(slave_, &t) == 0 && cfgetispeed(&t) == B115200) break;
      std::this_thread::sleep_for(1ms);
    }
    configured_ = true;
    say("Bldr |");
    if (mode_ == Mode::kHold) return;
    while (mode_ == Mode::kChatter && !stop_) {
      // Never blocked on a reader that has gone: the test must be able to end.
      pollfd p{master_, POLLOUT, 0};
      if (poll(&p, 1, 10) > 0) say("chatter\n");
    }
    if (mode_ == Mode::kChatter) return;
    say("oops?|");
    uint8_t r = 0;
    if (!read_n(&r, 1)) return;
    say("escue");
    for (int n = 0;; ++n) {
      uint8_t frame[kFrameSize];
      if (!read_n(frame, sizeof frame)) return;
      {
        const std::lock_guard<std::mutex> lock(received_mutex_);
        received_.insert(received_.end(), frame, frame + sizeof frame);
      }
      Digest ack = sha256(frame, sizeof frame);
      for (uint8_t& b : ack) b = b == 0 ? 1 : b;
      const bool damage = mode_ == Mode::kBadAck && n == 1;
      if (damage) ack[0] ^= 1;
      (void)!write(master_, ack.data(), ack.size());
      if (!damage) ++acked_;
      if (frame[35] & 0x80) return;  // the last frame
    }
  }

  Mode mode_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  termios before_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> configured_{false};
  std::atomic<int> acked_{0};
  mutable std::mutex received_mutex_;
  std::vector<uint8_t> received_;
  std::thread peer_;
};

// Polls `ready` until it holds; false after the time limit.
inline bool wait_until(const std::function<bool()>& ready) {
  const auto until = Clock::now() + kLimit;
  while (!ready()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace e2e
