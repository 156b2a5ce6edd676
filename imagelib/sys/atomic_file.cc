#include "imagelib/sys/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// Moves the finished file from to the name to, atomically: to never names a
// partial file. A regular file already there is swapped out and then removed,
// rather than renamed over: on a rename over an existing file ext4 first
// forces the new file's data to disk, a guard that a file written without
// sync does not ask for, and that costs more than writing the file. False
// with errno set.
bool replace(const std::string& from, const std::string& to) {
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    if (unlink(from.c_str()) == 0) return true;
    // Whatever was swapped in cannot go: swap it back and let rename decide.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
      return false;
    }
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

AtomicFile::AtomicFile(std::string target, bool sync) : target_(std::move(target)), sync_(sync) {
  const size_t slash = target_.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = target_.substr(0, name_at) + "." + target_.substr(name_at) + ".XXXXXX";
  fd_.reset(mkostemp(temp.data(), O_CLOEXEC));
  if (fd_.valid()) temp_ = std::move(temp);
}

AtomicFile::~AtomicFile() { discard(); }

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, "")),
      fd_(std::move(other.fd_)),
      sync_(other.sync_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, "");
    fd_ = std::move(other.fd_);
    sync_ = other.sync_;
  }
  return *this;
}

bool AtomicFile::close() {
  if (sync_ && fsync(fd_.get()) != 0) return false;
  return fd_.close() == 0;
}

bool AtomicFile::rename() {
  if (!replace(temp_, target_)) return false;
  temp_.clear();
  if (sync_) sync_directory_of(target_);
  return true;
}

void AtomicFile::discard() {
  fd_.reset();
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

void sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) fsync(d.get());
}
