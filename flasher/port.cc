#include "flasher/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "flasher/tty_restore.h"

namespace {

[[noreturn]] void die(const char* call) {
  perror(call);
  abort();
}

// O_NONBLOCK set on a descriptor for the guard's lifetime, then the flags as
// they were. A failure to restore them is harmless: reads cope with either.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    set_ = flags_ >= 0 &&
           ((flags_ & O_NONBLOCK) != 0 || fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK) == 0);
  }
  ~NonBlocking() {
    if (set_ && (flags_ & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  int flags_;
  bool set_ = false;
};

}  // namespace

Tty::Tty(int fd, std::string name, int write_stall_limit)
    : fd_(fd), name_(std::move(name)), write_stall_limit_(write_stall_limit) {}

Tty::~Tty() {
  if (!fd_.valid()) return;
  if (original_) {
    // Put back before the signal handler lets go of the line: a signal that
    // comes in between must still find the settings to restore.
    tcsetattr(fd_.get(), TCSANOW, &*original_);  // a line that has gone cannot be helped
    forget_tty();
  }
}

Tty::Tty(Tty&& other) noexcept
    : fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      write_stall_limit_(other.write_stall_limit_),
      error_(std::move(other.error_)),
      received_(other.received_),
      stalled_(other.stalled_),
      timed_out_(other.timed_out_),
      deadline_(other.deadline_),
      deadline_seconds_(other.deadline_seconds_),
      original_(std::exchange(other.original_, std::nullopt)) {}

std::optional<Tty> Tty::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Tty tty(fd, path);
  if (fcntl(fd, F_SETFL, 0) != 0) die("fcntl(fd, F_SETFL, 0)");
  termios options{};
  if (tcgetattr(fd, &options) != 0) die("tcgetattr(fd, &options)");
  tty.original_ = options;
  remember_tty(fd, options);
  cfmakeraw(&options);
  if (cfsetispeed(&options, B115200) != 0) die("cfsetispeed(&options, B115200)");
  if (cfsetospeed(&options, B115200) != 0) die("cfsetospeed(&options, B115200)");
  if (tcsetattr(fd, TCSANOW, &options) != 0) die("tcsetattr(fd, TCSANOW, &options)");
  return tty;
}

bool Tty::fail(const char* what, int err) {
  error_ = name_ + ": " + what;
  if (err != 0) error_ += std::string(": ") + strerror(err);
  return false;
}

// poll() for `events` on the line, resumed after an interruption: its result
// (0 on time-out, -1 when it fails).
int Tty::wait_for(short events, int timeout_ms) {
  pollfd p{fd_.get(), events, 0};
  int n;
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n;
}

void Tty::set_deadline(std::chrono::steady_clock::time_point at, int seconds) {
  deadline_ = at;
  deadline_seconds_ = seconds;
}

int Tty::left_ms() const {
  if (!deadline_) return -1;
  const auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

bool Tty::time_out() {
  timed_out_ = true;
  return fail(("no answer within " + std::to_string(deadline_seconds_) + " s").c_str(), 0);
}

bool Tty::pulse(ModemLine line, int ms) {
  int bits = line == ModemLine::kDtr ? TIOCM_DTR : line == ModemLine::kRts ? TIOCM_RTS : 0;
  if (bits == 0) return true;
  if (ioctl(fd_.get(), TIOCMBIS, &bits) != 0) return false;
  usleep(static_cast<useconds_t>(ms) * 1000);
  return ioctl(fd_.get(), TIOCMBIC, &bits) == 0;
}

bool Tty::read_exact(uint8_t* buf, size_t n) {
  received_ = 0;
  while (received_ < n) {
    if (deadline_) {
      // Reads block; with a deadline they wait in poll, for no longer than it.
      const int ready = wait_for(POLLIN, left_ms());
      if (ready < 0) return fail("read failed", errno);
      if (ready == 0) {
        if (left_ms() == 0) return time_out();
        continue;
      }
    }
    const ssize_t r = read(fd_.get(), buf + received_, n - received_);
    if (r > 0) {
      received_ += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return fail("device hung up", 0);
    if (errno == EINTR) continue;
    // The descriptor is non-blocking after all: sleep in poll, never spin.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLIN, -1) >= 0) continue;
    return fail("read failed", errno);
  }
  return true;
}

bool Tty::write_out(const uint8_t* buf, size_t n, size_t per_call) {
  // Reads block as long as it takes, but a write on a line that stops draining
  // (flow control held, output suspended) would block for ever: writes go out
  // non-blocking, so that the stall limit below can end the transfer.
  const NonBlocking non_blocking(fd_.get());
  if (!non_blocking.set()) return fail("write failed", errno);
  size_t done = 0;
  int stalls = 0;
  while (done < n) {
    const ssize_t w = write(fd_.get(), buf + done, std::min(per_call, n - done));
    if (w > 0) {
      done += static_cast<size_t>(w);
      stalls = 0;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail("write failed", errno);
    // Nothing moved: give the line a bounded time to drain.
    if (left_ms() == 0) return time_out();
    if (++stalls > write_stall_limit_) {
      stalled_ = true;
      return w < 0 ? fail("write failed", EAGAIN) : fail("write failed: no byte accepted", 0);
    }
    const int ready = wait_for(POLLOUT, kStallWaitMs);
    if (ready < 0) return fail("write failed", errno);
    // Ready yet refusing: wait as long as a stall would, so the bound holds.
    if (ready > 0) usleep(kStallWaitMs * 1000);
  }
  return true;
}
