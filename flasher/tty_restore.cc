#include "flasher/tty_restore.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace {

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

void restore_tty_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller chose to ignore (nohup, a background job) stays so.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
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
