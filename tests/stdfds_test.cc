// ensure_std_fds, run in a child process that closes its own standard
// descriptors first.

#include "imagelib/sys/stdfds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Reasons a child reports through its exit status.
enum Verdict { kGood = 0, kCallFailed, kNotNull, kWrongMode, kFileOnStdFd, kKeptOpenFd };

bool is_dev_null(int fd, const struct stat& null) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

// In the child: closes `closed`, calls ensure_std_fds and checks the outcome.
int check_in_child(const std::vector<int>& closed, int kept_fd) {
  struct stat null;
  if (stat("/dev/null", &null) != 0) return kCallFailed;
  for (int fd : closed) close(fd);
  if (!ensure_std_fds()) return kCallFailed;
  for (int fd : closed) {
    if (!is_dev_null(fd, null)) return kNotNull;
    const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode != (fd == 0 ? O_RDONLY : O_WRONLY)) return kWrongMode;
  }
  // The next file opened lands above the standard descriptors.
  const int next = open("/dev/null", O_RDWR);
  if (next <= 2) return kFileOnStdFd;
  // A descriptor that was open stays as it was.
  if (fcntl(kept_fd, F_GETFD) == -1) return kKeptOpenFd;
  return kGood;
}

TEST(EnsureStdFds, ReopensEveryClosedOneOnDevNull) {
  const std::vector<int> cases[] = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(testing::PrintToString(closed));
    const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(kept, 2);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(check_in_child(closed, kept));
    close(kept);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kGood);
  }
}

}  // namespace
