#include "imagelib/sys/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

bool ensure_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open() returns the lowest free descriptor, which is fd itself here.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == -1) return false;
    if (opened != fd) {
      // Only when a signal handler or another thread raced us; keep the rule anyway.
      if (dup2(opened, fd) == -1) return false;
      close(opened);
    }
  }
  return true;
}
