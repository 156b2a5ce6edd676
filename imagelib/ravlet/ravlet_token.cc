#include "imagelib/ravlet/ravlet_token.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "imagelib/ravlet/ravlet.h"
#include "imagelib/ravlet/ravlet_frames.h"
#include "imagelib/sys/fd.h"

namespace {

bool is_regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// O_NONBLOCK: a FIFO planted at the path must not block the open; it is then
// refused as not regular.
constexpr int kCommonFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The token's directory, made (mode 0700) when it is missing. A directory
// found there is taken as it is; one made here is opened without following a
// link that might have taken its place, and is its user's alone whatever the
// umask.
UniqueFd token_dir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() || errno != ENOENT) return fd;
  if (mkdir(dir.c_str(), 0700) != 0) {
    // Another process may just have made it.
    return UniqueFd(errno == EEXIST ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  }
  fd.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && fchmod(fd.get(), 0700) != 0) fd.reset();
  return fd;
}

}  // namespace

std::string token_path(const uint8_t id[32]) {
  std::string home;
  if (const char* env = getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // Without a home there is no cache; an empty path opens nothing.
  if (home.empty()) return {};
  return home + "/.tmp/" + ravlet::token_file_name(id);
}

namespace ravlet {

int read_token(const std::string& path, uint8_t token[16]) {
  if (path.empty()) return -1;
  const UniqueFd fd(open(path.c_str(), O_RDONLY | kCommonFlags));
  if (fd.get() < 0 || !is_regular(fd.get())) return -1;
  // A failed read counts like the end of the file: what came before it.
  size_t have = 0;
  (void)read_up_to(fd.get(), token, 16, have);
  return static_cast<int>(have);
}

int write_token(const std::string& path, const uint8_t token[16]) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return -1;
  const UniqueFd dir = token_dir(path.substr(0, slash));
  if (!dir.valid()) return -1;
  const UniqueFd fd(openat(dir.get(), path.c_str() + slash + 1,
                           O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | kCommonFlags, 0600));
  if (fd.get() < 0 || !is_regular(fd.get())) return -1;
  // An older file may have been readable by others; the token is not.
  if (fchmod(fd.get(), 0600) != 0) return -1;
  ssize_t n;
  do {
    n = write(fd.get(), token, 16);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

}  // namespace ravlet
