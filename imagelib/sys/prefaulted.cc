/*
 * Owns one anonymous private mapping: the constructor makes it, a move hands over pointer and size
 * together, and reset unmaps it and leaves the object empty.
 */
#include "imagelib/sys/prefaulted.h"

#include <sys/mman.h>

#include <utility>

PrefaultedBytes::PrefaultedBytes(size_t n) {
  if (n == 0) return;
  void* p =
      mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<uint8_t*>(p);
  size_ = n;
}

PrefaultedBytes::~PrefaultedBytes() { reset(); }

PrefaultedBytes::PrefaultedBytes(PrefaultedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PrefaultedBytes& PrefaultedBytes::operator=(PrefaultedBytes&& other) noexcept {
  // Without this check a self-move would unmap the very bytes it is meant to keep.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PrefaultedBytes::reset() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}
