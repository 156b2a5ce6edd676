#include "flasher/tty_restore.h"

#include <signal.h>

#include <atomic>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler, so plain static storage; the descriptor is
// published last and withdrawn first.
volatile sig_atomic_t g_fd = -1;
termios g_original;

void on_signal(int sig) {
  if (g_fd >= 0) tcsetattr(g_fd, TCSANOW, &g_original);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered when the handler returns: the process ends by it
}

}  // namespace

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

void catch_stop_signals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_mask = stop_signal_set();
  for (const int sig : kStopSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

void restore_tty_on_signals() { catch_stop_signals(on_signal); }

void block_stop_signals() {
  const sigset_t stop = stop_signal_set();
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

void remember_tty(int fd, const termios& original) {
  g_fd = -1;
  // The fences keep the compiler from moving the plain copy past the
  // descriptor's stores, which alone are ordered by volatile.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_original = original;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_fd = fd;
}

void forget_tty() { g_fd = -1; }
