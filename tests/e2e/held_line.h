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
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

namespace e2e {

// A pty the test holds open itself, so that its settings can be read after
// the flasher has closed it. It starts with settings the flasher would
// change (cooked, 9600 baud). Its peer, the test's side, is the master.
class HeldPty {
 public:
  HeldPty() {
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
  }
  ~HeldPty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  HeldPty(const HeldPty&) = delete;
  HeldPty& operator=(const HeldPty&) = delete;

  const std::string& path() const { return path_; }
  // The settings are as they were before the flasher opened the line.
  bool restored() const {
    termios now{};
    if (tcgetattr(slave_, &now) != 0) return false;
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
           now.c_cflag == before_.c_cflag && now.c_lflag == before_.c_lflag &&
           cfgetispeed(&now) == B9600 && cfgetospeed(&now) == B9600;
  }

 protected:
  // Until the flasher has applied its settings, bytes would be cooked.
  bool wait_configured() {
    for (;;) {
      if (stop_) return false;
      termios t{};
      if (tcgetattr(slave_, &t) == 0 && cfgetispeed(&t) == B115200) return true;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool readable() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  // With `slow`, a few bytes at a time, with pauses.
  bool read_n(uint8_t* buf, size_t n, bool slow = false) {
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
  // The boot loader's ack of a frame, `damaged` or not.
  void ack(const uint8_t* frame, bool damaged) {
    Digest a = sha256(frame, kFrameSize);
    for (uint8_t& b : a) b = b == 0 ? 1 : b;
    if (damaged) a[0] ^= 1;
    (void)!write(master_, a.data(), a.size());
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  termios before_{};
  std::atomic<bool> stop_{false};
};

// A held pty with a thread that plays a boot loader on it once the flasher
// has made the line raw.
class HeldLine : public HeldPty {
 public:
  // kHold: the first prompt, then silence; kChatter: the first prompt, then
  // line after line until the test ends; kSlowReader: as kFlash, but frames
  // are read a few bytes at a time, with pauses.
  enum class Mode { kFlash, kBadAck, kHold, kChatter, kSlowReader };

  explicit HeldLine(Mode mode) : mode_(mode) {
    if (slave_ >= 0) peer_ = std::thread([this] { serve(); });
  }
  ~HeldLine() {
    stop_ = true;
    if (peer_.joinable()) peer_.join();
  }

  bool configured() const { return configured_; }
  // Frames answered with the right ack.
  int acked() const { return acked_; }
  // Every frame byte received so far, in order.
  std::vector<uint8_t> received() const {
    const std::lock_guard<std::mutex> lock(received_mutex_);
    return received_;
  }

 private:
  void serve() {
    if (!wait_configured()) return;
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
      if (!read_n(frame, sizeof frame, mode_ == Mode::kSlowReader)) return;
      {
        const std::lock_guard<std::mutex> lock(received_mutex_);
        received_.insert(received_.end(), frame, frame + sizeof frame);
      }
      const bool damage = mode_ == Mode::kBadAck && n == 1;
      ack(frame, damage);
      if (!damage) ++acked_;
      if (frame[35] & 0x80) return;  // the last frame
    }
  }

  Mode mode_;
  std::atomic<bool> configured_{false};
  std::atomic<int> acked_{0};
  mutable std::mutex received_mutex_;
  std::vector<uint8_t> received_;
  std::thread peer_;
};

// Board lines, tallies and slot messages of a station's stderr (seconds as
// T): the lines that hold `: board `, the tty has gone, or start with a digit.
inline std::vector<std::string> station_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : test::timeless_lines(err)) {
    if (line.find(": board ") != std::string::npos ||
        line.find(": the tty has gone") != std::string::npos ||
        std::isdigit(static_cast<unsigned char>(line[0]))) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The objects of a JSON Lines report.
inline std::vector<nlohmann::json> json_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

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
