#pragma once

// The simulated device's end of a pseudo-terminal: creating the pair, the
// start-up until the host has opened the slave, and paced transfers that
// never block past the run's deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "imagelib/sys/fd.h"

using Clock = std::chrono::steady_clock;

// How a transfer ended.
enum class Io {
  kOk,
  kHangup,   // no process has the slave open any more
  kTimeout,  // the run's deadline passed
  kQuiet,    // a bounded wait passed without a byte (read_byte_until only)
  kError,    // a system call failed; errno says why
};

// The master side of a pty pair whose slave is raw from the start.
//
// Start-up: a pty master reports a hang-up while no process has the slave
// open, so this side keeps its own descriptor of the slave (the "hold") until
// the host has opened it. The host's open is seen through an inotify watch on
// the slave's path; where no watch can be set, the hold stays until the first
// byte from the host has arrived (release_hold), and a host that leaves before
// sending anything is only noticed by the deadline.
class Pty {
 public:
  // Opens the pair and makes the slave raw before anything is written, so
  // that the line discipline never echoes or translates. `watch` false does
  // without the watch (to try that start-up). Nothing on failure, with
  // `error` saying which call failed.
  static std::optional<Pty> create(std::string& error, bool watch = true);

  int master() const { return master_.get(); }
  const std::string& slave_path() const { return slave_path_; }

  // Waits until another process opens the slave (only with a watch; without
  // one it returns kOk at once), then drops the hold.
  Io wait_for_host(Clock::time_point deadline);
  void release_hold() { hold_.reset(); }
  // Waits (up to `until`) until the host has read everything sent to it: a
  // hang-up discards what the slave has not read yet.
  void drain(Clock::time_point until) const;
  // Suspends the host's output, as held flow control would: its writes stop
  // draining (its reads still get bytes). False when that fails.
  bool suspend_host_output() const;
  // Hangs up on the host: no byte moves in either direction afterwards.
  void hang_up() {
    hold_.reset();
    master_.reset();
  }

 private:
  UniqueFd master_;
  UniqueFd hold_;
  UniqueFd watch_;
  std::string slave_path_;
};

// Byte transfers on the master with an overall deadline and, when a baud rate
// is given, pacing: at 10 bits per byte, bytes are taken in and given out no
// faster than a line at that rate would move them.
class Line {
 public:
  Line(int fd, unsigned baud, Clock::time_point deadline);

  Clock::time_point deadline() const { return deadline_; }

  // Reads exactly n bytes. With `echo`, every chunk read is written back
  // before the next one is read (a half-duplex line).
  Io read_exact(uint8_t* buf, size_t n, bool echo = false);
  // Reads one byte if it arrives before `until`; kQuiet if none did.
  Io read_byte_until(uint8_t& byte, Clock::time_point until);
  Io write_all(const uint8_t* buf, size_t n);
  Io write_text(const std::string& text) {
    return write_all(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

 private:
  bool paced() const { return byte_time_ != Clock::duration::zero(); }
  // Waits for `events` until `until`; kQuiet when it passed first.
  Io wait(short events, Clock::time_point until);
  Io read_some(uint8_t* buf, size_t max, size_t& got, Clock::time_point until);
  // Advances a direction's line clock by n bytes and returns when they would
  // have crossed the line.
  Clock::time_point account(Clock::time_point& due, size_t n) const;

  int fd_;
  Clock::duration byte_time_{};  // zero: unpaced
  Clock::time_point deadline_;
  Clock::time_point rx_due_{};
  Clock::time_point tx_due_{};
};
