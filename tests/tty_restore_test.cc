// The tty's settings put back when a signal ends the process, whenever it
// comes: while the line is open, and while its owner is closing it. A child
// process opens a pty's slave through Tty::open; the test holds the slave
// too and reads its settings once the child has died of the signal.
//
// This binary puts its own tcsetattr in front of the C library's, so that a
// signal can be made to arrive exactly as a tcsetattr call starts.

#include "flasher/tty_restore.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "flasher/port.h"

namespace {

// The signal the next tcsetattr call raises before it does its work; 0 for
// none. Only the child process sets it.
volatile sig_atomic_t g_raise_in_tcsetattr = 0;

}  // namespace

extern "C" int tcsetattr(int fd, int actions, const termios* t) noexcept {
  using Real = int (*)(int, int, const termios*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (const int sig = g_raise_in_tcsetattr) {
    g_raise_in_tcsetattr = 0;
    raise(sig);
  }
  return real(fd, actions, t);
}

namespace {

// When, in the child's life with the tty, the signal comes.
enum class When { kWhileOpen, kWhileClosing };

// In the child: opens the line, then takes the signal at the chosen moment.
// Returns only if the signal did not end the process.
int take_signal(const std::string& path, int sig, When when) {
  restore_tty_on_signals();
  std::optional<Tty> tty = Tty::open(path);
  if (!tty) return 1;
  if (when == When::kWhileOpen) raise(sig);
  g_raise_in_tcsetattr = sig;
  tty.reset();
  return 2;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(TtyRestore, SettingsComeBackWhenASignalEndsTheProcess) {
  for (const When when : {When::kWhileOpen, When::kWhileClosing}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(testing::Message()
                   << "signal " << sig
                   << (when == When::kWhileOpen ? " while open" : " while closing"));
      const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      const std::string path = ptsname(master);
      // Held by the test, so that the slave's settings outlive the child.
      const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(slave, 0);
      termios before{};
      ASSERT_EQ(tcgetattr(slave, &before), 0);
      cfsetispeed(&before, B9600);
      cfsetospeed(&before, B9600);
      ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
      ASSERT_EQ(tcgetattr(slave, &before), 0);

      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) _exit(take_signal(path, sig, when));
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      termios after{};
      ASSERT_EQ(tcgetattr(slave, &after), 0);
      EXPECT_TRUE(same_settings(after, before));
      close(slave);
      close(master);
    }
  }
}

}  // namespace
