#pragma once

// Helpers of the fuzz targets: a property check that ends the run as a crash
// the fuzzer records, and the in-memory file through which the targets that
// read a path get each input.

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imagelib/sys/fd.h"

namespace fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// A file in memory, opened once and rewritten with every input.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  void open(const char* name) {
    fd_.reset(memfd_create(name, MFD_CLOEXEC));
    check(fd_.valid());
    path_ = "/proc/self/fd/" + std::to_string(fd_.get());
  }

  void set(const uint8_t* data, size_t size) {
    check(ftruncate(fd_.get(), 0) == 0);
    check(size == 0 || pwrite(fd_.get(), data, size, 0) == static_cast<ssize_t>(size));
  }

  // The path that opens the file.
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace fuzz
