#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// A line idle for longer than this restarts its clock instead of letting
// later bytes catch up on the idle time.
constexpr auto kIdleGap = std::chrono::milliseconds(1);
// When paced, bytes are taken in at most this many at a time.
constexpr size_t kPacedChunk = 16;

int poll_timeout_ms(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

std::nullopt_t failed(std::string& error, const char* call) {
  error = std::string(call) + ": " + strerror(errno);
  return std::nullopt;
}

}  // namespace

std::optional<Pty> Pty::create(std::string& error, bool watch) {
  Pty pty;
  pty.master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!pty.master_.valid()) return failed(error, "posix_openpt");
  if (grantpt(pty.master()) != 0) return failed(error, "grantpt");
  if (unlockpt(pty.master()) != 0) return failed(error, "unlockpt");
  char name[128];
  if (ptsname_r(pty.master(), name, sizeof name) != 0) return failed(error, "ptsname");
  pty.slave_path_ = name;

  pty.hold_ = UniqueFd(open(name, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!pty.hold_.valid()) return failed(error, "open slave");
  termios raw{};
  if (tcgetattr(pty.hold_.get(), &raw) != 0) return failed(error, "tcgetattr");
  cfmakeraw(&raw);
  if (tcsetattr(pty.hold_.get(), TCSANOW, &raw) != 0) return failed(error, "tcsetattr");

  // Set before the path is published, so that the host's open cannot be missed.
  if (watch) pty.watch_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (pty.watch_.valid() && inotify_add_watch(pty.watch_.get(), name, IN_OPEN) < 0) {
    pty.watch_.reset();
  }
  return pty;
}

Io Pty::wait_for_host(Clock::time_point deadline) {
  if (!watch_.valid()) return Io::kOk;
  pollfd p{watch_.get(), POLLIN, 0};
  for (;;) {
    const int n = poll(&p, 1, poll_timeout_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::kError;
    if (n > 0) break;
    if (Clock::now() >= deadline) return Io::kTimeout;
  }
  alignas(inotify_event) char events[4096];
  while (read(watch_.get(), events, sizeof events) > 0) {
  }
  watch_.reset();
  hold_.reset();
  return Io::kOk;
}

void Pty::drain(Clock::time_point until) const {
  // The master cannot see the slave's input queue; a descriptor of the slave can.
  const UniqueFd probe(open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!probe.valid()) return;
  // Bytes reach the queue shortly after they were written, so only an empty
  // queue seen twice in a row counts.
  int empty_seen = 0;
  while (empty_seen < 2 && Clock::now() < until) {
    int queued = 0;
    if (ioctl(probe.get(), FIONREAD, &queued) != 0) return;
    empty_seen = queued == 0 ? empty_seen + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Pty::suspend_host_output() const {
  // The stop belongs to the slave's tty, so it outlasts the descriptor that set
  // it; holding that descriptor would keep the host's hang-up from showing.
  const UniqueFd slave(open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return slave.valid() && tcflow(slave.get(), TCOOFF) == 0;
}

Line::Line(int fd, unsigned baud, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {
  if (baud > 0) {
    byte_time_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)) / baud;
  }
}

Clock::time_point Line::account(Clock::time_point& due, size_t n) const {
  const auto now = Clock::now();
  if (due + kIdleGap < now) due = now;
  due += byte_time_ * static_cast<long>(n);
  return due;
}

Io Line::wait(short events, Clock::time_point until) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int n = poll(&p, 1, poll_timeout_ms(until));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::kError;
    if (n == 0) {
      if (Clock::now() >= until) return Io::kQuiet;
      continue;
    }
    if (p.revents & events) return Io::kOk;
    // A hung-up master may still hold bytes for reading; read() tells.
    if (p.revents & POLLHUP) return (events & POLLIN) ? Io::kOk : Io::kHangup;
    return Io::kError;
  }
}

Io Line::read_some(uint8_t* buf, size_t max, size_t& got, Clock::time_point until) {
  for (;;) {
    const Io ready = wait(POLLIN, until);
    if (ready != Io::kOk) return ready;
    const ssize_t r = read(fd_, buf, max);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return Io::kOk;
    }
    if (r == 0 || errno == EIO) return Io::kHangup;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Ready yet empty: do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (errno != EINTR) return Io::kError;
  }
}

Io Line::read_exact(uint8_t* buf, size_t n, bool echo) {
  size_t done = 0;
  while (done < n) {
    const size_t max = paced() ? std::min(n - done, kPacedChunk) : n - done;
    size_t got = 0;
    const Io io = read_some(buf + done, max, got, deadline_);
    if (io == Io::kQuiet) return Io::kTimeout;
    if (io != Io::kOk) return io;
    // Taken in before the echo goes out: on the line both move at once.
    const Clock::time_point arrived = paced() ? account(rx_due_, got) : Clock::time_point{};
    if (echo) {
      const Io echoed = write_all(buf + done, got);
      if (echoed != Io::kOk) return echoed;
    }
    done += got;
    if (paced()) std::this_thread::sleep_until(std::min(arrived, deadline_));
  }
  return Io::kOk;
}

Io Line::read_byte_until(uint8_t& byte, Clock::time_point until) {
  const Clock::time_point limit = std::min(until, deadline_);
  size_t got = 0;
  const Io io = read_some(&byte, 1, got, limit);
  if (io == Io::kQuiet) return limit == deadline_ ? Io::kTimeout : Io::kQuiet;
  if (io == Io::kOk && paced()) {
    std::this_thread::sleep_until(std::min(account(rx_due_, 1), deadline_));
  }
  return io;
}

Io Line::write_all(const uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (paced()) std::this_thread::sleep_until(std::min(tx_due_, deadline_));
    const ssize_t w = write(fd_, buf + done, paced() ? 1 : n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      if (paced()) account(tx_due_, static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EIO) return Io::kHangup;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    const Io ready = wait(POLLOUT, deadline_);
    if (ready == Io::kQuiet) return Io::kTimeout;
    if (ready != Io::kOk) return ready;
  }
  return Io::kOk;
}
