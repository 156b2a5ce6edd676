#pragma once

// Zeroed memory of its own, mapped in whole when it is made: one call instead
// of a page fault for every page as it is first touched. For buffers that are
// filled at once and then read, such as a file's bytes or an image.

#include <cstddef>
#include <cstdint>

class PrefaultedBytes {
 public:
  PrefaultedBytes() = default;
  // n bytes; data() is null when there is no memory for them (or n is 0).
  explicit PrefaultedBytes(size_t n);
  ~PrefaultedBytes();
  PrefaultedBytes(PrefaultedBytes&& other) noexcept;
  PrefaultedBytes& operator=(PrefaultedBytes&& other) noexcept;
  PrefaultedBytes(const PrefaultedBytes&) = delete;
  PrefaultedBytes& operator=(const PrefaultedBytes&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void reset();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
