#pragma once

// The modem-control calls of the code under test, seen through an ioctl of
// the test's own, which a pty (refusing them) cannot show otherwise. Include
// it in one source file of a test program: it defines that program's ioctl.

#include <dlfcn.h>
#include <stdarg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

namespace modem_calls {

using Clock = std::chrono::steady_clock;

struct Call {
  unsigned long request;
  int bits;
  Clock::time_point at;
};

// TIOCMBIS and TIOCMBIC are recorded here (without locks: the code under
// test may fork) and answered with success, or refused with `refuse` (an
// errno) as a pty or a plain file would.
inline std::array<Call, 64> calls;
inline std::atomic<size_t> count{0};
inline std::atomic<int> refuse{0};

inline void reset(int refusal) {
  count = 0;
  refuse = refusal;
}

// The calls recorded since the last reset, in order.
inline std::vector<Call> seen() {
  return std::vector<Call>(calls.begin(), calls.begin() + std::min(count.load(), calls.size()));
}

}  // namespace modem_calls

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TIOCMBIS || request == TIOCMBIC) {
    const size_t n = modem_calls::count;
    if (n < modem_calls::calls.size()) {
      modem_calls::calls[n] = {request, *static_cast<const int*>(arg), modem_calls::Clock::now()};
      modem_calls::count = n + 1;
    }
    if (modem_calls::refuse != 0) {
      errno = modem_calls::refuse;
      return -1;
    }
    return 0;
  }
  using Ioctl = int (*)(int, unsigned long, void*);
  static const Ioctl real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return real(fd, request, arg);
}
