#pragma once

// An owned POSIX file descriptor: move-only, closed exactly once, by its last
// owner (or by reset/close). A close is never retried: on Linux the descriptor
// is gone even when close() reports EINTR, and a second close could hit a
// descriptor that another thread has just been given.

#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over without closing it; holds nothing afterwards.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes what is held (unless it is `fd` itself) and holds `fd` instead.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }
  // Closes now and returns close()'s result (0, or -1 with errno set), for a
  // writer that must know whether its data got out. Holds nothing afterwards,
  // whatever the result.
  int close() { return fd_ >= 0 ? ::close(release()) : 0; }

 private:
  int fd_ = -1;
};

// Writes all n bytes, resuming after interruptions and short writes: true once all are out;
// false at the first failure, with errno saying why (ENOSPC when a write takes nothing).
[[nodiscard]] bool write_all(int fd, const void* data, size_t n);
[[nodiscard]] inline bool write_all(int fd, std::string_view text) {
  return write_all(fd, text.data(), text.size());
}

// Reads up to n bytes, resuming after interruptions and short reads, short only at the end of
// the file: true then; false when a read fails, with errno saying why. `got` is the count read.
[[nodiscard]] bool read_up_to(int fd, void* buf, size_t n, size_t& got);
