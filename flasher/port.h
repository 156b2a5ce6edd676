#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "imagelib/sys/fd.h"

// The modem-control line that --reset drives: its pulse resets a board
// whose reset is wired to the adapter into its boot loader.
enum class ModemLine { kNone, kDtr, kRts };

// An open serial line: owns the descriptor and is the one place that deals
// with interrupted calls, short transfers, would-block results and hang-ups.
// Every transfer either moves exactly the bytes asked for or fails for good;
// after a failure error() says why, in one line naming the device.
class Tty {
 public:
  // How many times in a row a write may move nothing (each after waiting up
  // to kStallWaitMs for the line to drain) before the line counts as dead.
  static constexpr int kDefaultWriteStalls = 50;
  static constexpr int kStallWaitMs = 100;

  Tty(int fd, std::string name, int write_stall_limit = kDefaultWriteStalls);
  ~Tty();
  Tty(Tty&& other) noexcept;
  Tty& operator=(Tty&& other) = delete;
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  // Opens `path` raw at 115200 baud, blocking. Nothing when the open itself
  // fails; a failing configuration call is reported with perror and aborts.
  // The settings the tty had are put back before it is closed, also when
  // SIGINT, SIGTERM or SIGHUP ends the process (flasher/tty_restore.h).
  static std::optional<Tty> open(const std::string& path);

  // Reads exactly n bytes into buf. False on end of file or a read error;
  // received() then tells how many had arrived.
  bool read_exact(uint8_t* buf, size_t n);
  bool read_byte(uint8_t& byte) { return read_exact(&byte, 1); }

  // Writes buf with one write() call per byte, repeating a call that moved
  // nothing for the same byte. False when the line refuses bytes for good,
  // which includes a line that takes no byte for the whole stall limit: the
  // writes are made non-blocking for the call, whatever the descriptor is.
  bool write_bytes(const uint8_t* buf, size_t n) { return write_out(buf, n, 1); }
  bool write_byte(uint8_t byte) { return write_bytes(&byte, 1); }
  // The same bytes in the same order, each write() call offering all that is
  // left, so that a line with room takes them in as few calls as it can.
  // The stall limit counts from the last call that moved a byte.
  bool write_burst(const uint8_t* buf, size_t n) { return write_out(buf, n, n); }

  // From now on a read or a write that has not finished by `at` fails, and
  // error() says that the device gave no answer within `seconds`.
  void set_deadline(std::chrono::steady_clock::time_point at, int seconds);
  void clear_deadline() { deadline_.reset(); }
  bool timed_out() const { return timed_out_; }

  // Drives `line` active for `ms` milliseconds, then releases it. False
  // (errno set) when the tty refuses the modem-control calls, as a pty does;
  // the line is then left as it was, or released as far as it will go.
  bool pulse(ModemLine line, int ms);

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  size_t received() const { return received_; }
  // The last failure was a line that stopped taking bytes.
  bool stalled() const { return stalled_; }

 private:
  bool fail(const char* what, int err);
  // Writes buf in calls of at most `per_call` bytes.
  bool write_out(const uint8_t* buf, size_t n, size_t per_call);
  int wait_for(short events, int timeout_ms);
  // Milliseconds left before the deadline, rounded up; -1 without one.
  int left_ms() const;
  bool time_out();

  UniqueFd fd_;
  std::string name_;
  int write_stall_limit_;
  std::string error_;
  size_t received_ = 0;  // bytes delivered so far by the last read_exact
  bool stalled_ = false;
  bool timed_out_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int deadline_seconds_ = 0;
  std::optional<termios> original_;  // the settings to restore
};
