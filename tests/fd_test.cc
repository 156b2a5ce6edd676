// UniqueFd: who closes a descriptor, and when; write_all and read_up_to: every
// byte (or up to the end of the file), or the error that stopped them.

#include "imagelib/sys/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/test_util.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe; the test owns them until it hands them over.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  int fds[2] = {-1, -1};
};

TEST(UniqueFd, ClosesWhatItHoldsWhenDropped) {
  Pipe p;
  {
    const UniqueFd fd(p.fds[0]);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), p.fds[0]);
  }
  EXPECT_FALSE(is_open(p.fds[0]));
  close(p.fds[1]);

  const UniqueFd empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  Pipe p;
  int taken;
  {
    UniqueFd fd(p.fds[0]);
    taken = fd.release();
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_EQ(taken, p.fds[0]);
  EXPECT_TRUE(is_open(taken));
  close(p.fds[0]);
  close(p.fds[1]);
}

TEST(UniqueFd, MovesLeaveOneOwner) {
  Pipe p;
  UniqueFd a(p.fds[0]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());  // the moved-from state is the point
  EXPECT_EQ(b.get(), p.fds[0]);

  // Assignment closes what the target held before.
  UniqueFd c(p.fds[1]);
  c = std::move(b);
  EXPECT_FALSE(is_open(p.fds[1]));
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(c.get(), p.fds[0]);
  EXPECT_TRUE(is_open(p.fds[0]));

  // Moving onto itself keeps the descriptor open and held.
  UniqueFd& same = c;
  c = std::move(same);
  EXPECT_EQ(c.get(), p.fds[0]);
  EXPECT_TRUE(is_open(p.fds[0]));
}

TEST(UniqueFd, ResetClosesTheOldOneOnly) {
  Pipe p;
  UniqueFd fd(p.fds[0]);
  fd.reset(p.fds[1]);
  EXPECT_FALSE(is_open(p.fds[0]));
  EXPECT_EQ(fd.get(), p.fds[1]);

  // Reset to the descriptor already held must not close it under the holder.
  fd.reset(p.fds[1]);
  EXPECT_TRUE(is_open(p.fds[1]));

  fd.reset();
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(is_open(p.fds[1]));
}

TEST(UniqueFd, CloseReportsTheResultAndHoldsNothing) {
  Pipe p;
  UniqueFd fd(p.fds[0]);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(is_open(p.fds[0]));
  EXPECT_EQ(fd.close(), 0);  // nothing held, nothing to fail
  close(p.fds[1]);

  // A failing close is passed on, and the holder does not try again.
  UniqueFd stale(p.fds[1]);
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());
}

// While it lives, SIGUSR1 interrupts a blocked read or write instead of being
// restarted past: the call returns EINTR, or the short count it has moved.
class Interruptible {
 public:
  Interruptible() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~Interruptible() { sigaction(SIGUSR1, &old_, nullptr); }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  struct sigaction old_ {};
};

// Sets one signal's disposition for the lifetime of the guard.
class SignalIgnored {
 public:
  explicit SignalIgnored(int sig) : sig_(sig) { old_ = signal(sig, SIG_IGN); }
  ~SignalIgnored() { signal(sig_, old_); }
  SignalIgnored(const SignalIgnored&) = delete;
  SignalIgnored& operator=(const SignalIgnored&) = delete;

 private:
  int sig_;
  sighandler_t old_;
};

// Bytes that show where a piece went missing or came twice.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// A pipe that holds one page, so that a large write fills it many times over.
struct SmallPipe : Pipe {
  SmallPipe() { fcntl(fds[1], F_SETPIPE_SZ, 4096); }
  ~SmallPipe() {
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

// The reader drains the pipe in small pieces and interrupts the writer after
// each, so the writer's calls come back short or with EINTR, again and again.
TEST(WriteAll, DeliversEveryByteThroughShortAndInterruptedWrites) {
  const Interruptible interruptible;
  SmallPipe p;
  const std::string sent = pattern(256 * 1024);
  const pthread_t writer = pthread_self();
  std::string received;
  std::atomic<int> signals{0};
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      const ssize_t r = read(p.fds[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      received.append(buf, static_cast<size_t>(r));
      pthread_kill(writer, SIGUSR1);
      ++signals;
    }
  });
  const bool ok = write_all(p.fds[1], sent.data(), sent.size());
  close(p.fds[1]);
  p.fds[1] = -1;
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_GT(signals.load(), 1);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);  // no dump of a quarter megabyte on failure

  // Nothing to write is done at once, whatever the descriptor.
  EXPECT_TRUE(write_all(-1, sent.data(), 0));
  EXPECT_TRUE(write_all(-1, std::string_view()));
}

TEST(WriteAll, FailsWithTheErrorOfTheWriteThatFailed) {
  const SignalIgnored no_sigpipe(SIGPIPE);
  SmallPipe p;
  close(p.fds[0]);
  p.fds[0] = -1;
  errno = 0;
  EXPECT_FALSE(write_all(p.fds[1], "text"));
  EXPECT_EQ(errno, EPIPE);

  errno = 0;
  EXPECT_FALSE(write_all(-1, "text"));
  EXPECT_EQ(errno, EBADF);
}

// A file that may grow only so far takes the first part, then refuses the
// rest: the refusal is reported, not the part that got in.
TEST(WriteAll, FailsAfterAPartialWrite) {
  const SignalIgnored no_sigxfsz(SIGXFSZ);
  test::TempDir dir;
  const UniqueFd fd(open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  errno = 0;
  const bool ok = write_all(fd.get(), pattern(10000));
  const int err = errno;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(test::read_text(dir.file("f")), pattern(4096));
}

// The writer sends small pieces and interrupts the reader after each, so the
// reader's calls come back short or with EINTR; the end of the file ends the
// read early without an error.
TEST(ReadUpTo, CollectsShortAndInterruptedReadsUpToTheEndOfTheFile) {
  const Interruptible interruptible;
  SmallPipe p;
  const std::string sent = pattern(100 * 1000);
  const pthread_t reader = pthread_self();
  std::atomic<int> signals{0};
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 1000) {
      if (!write_all(p.fds[1], sent.data() + at, 1000)) break;
      pthread_kill(reader, SIGUSR1);
      ++signals;
    }
    close(p.fds[1]);
    p.fds[1] = -1;
  });
  std::string first(60 * 1000, '\0');
  size_t got = 0;
  EXPECT_TRUE(read_up_to(p.fds[0], first.data(), first.size(), got));
  EXPECT_EQ(got, first.size());
  std::string rest(sent.size(), '\0');  // more room than is left
  size_t got_rest = 0;
  EXPECT_TRUE(read_up_to(p.fds[0], rest.data(), rest.size(), got_rest));
  writer.join();
  EXPECT_GT(signals.load(), 1);
  ASSERT_EQ(got_rest, sent.size() - first.size());
  rest.resize(got_rest);
  EXPECT_TRUE(first + rest == sent);  // no dump of 100 KB on failure

  // At the end of the file: nothing, and no error.
  char more[16];
  EXPECT_TRUE(read_up_to(p.fds[0], more, sizeof more, got));
  EXPECT_EQ(got, 0u);
}

TEST(ReadUpTo, FailsWithTheErrorOfTheReadThatFailed) {
  char buf[16];
  size_t got = 99;
  errno = 0;
  EXPECT_FALSE(read_up_to(-1, buf, sizeof buf, got));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(got, 0u);

  const UniqueFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  errno = 0;
  EXPECT_FALSE(read_up_to(dir.get(), buf, sizeof buf, got));
  EXPECT_EQ(errno, EISDIR);

  // Nothing asked, nothing read: no call is made, so nothing can fail.
  got = 99;
  EXPECT_TRUE(read_up_to(-1, buf, 0, got));
  EXPECT_EQ(got, 0u);
}

}  // namespace
