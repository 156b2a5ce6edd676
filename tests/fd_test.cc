// UniqueFd: who closes a descriptor, and when.

#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

}  // namespace
