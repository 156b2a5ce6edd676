// Arbitrary bytes as an ELF file: Image::load_elf must refuse or load them without touching
// memory outside its buffers.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/image.h"
#include "common/verbose.h"

namespace {

// One in-memory file for the whole run, rewritten for every input.
int input_fd = -1;
std::string input_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader's diagnostics would drown the fuzzer's own output. Only the C stream is
  // silenced: libFuzzer keeps its own handle on it and the sanitizers write to fd 2.
  if (FILE* null = fopen("/dev/null", "w")) stderr = null;
  input_fd = memfd_create("fuzz_load_elf", MFD_CLOEXEC);
  if (input_fd < 0) __builtin_trap();
  input_path = "/proc/self/fd/" + std::to_string(input_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(input_fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)) {
    __builtin_trap();
  }
  // Odd inputs also run the listing code.
  verbose = size % 2 == 1;
  const auto img = std::make_unique<Image>();
  // An accepted file describes an image inside the buffer, vector table included.
  if (img->load_elf(input_path)) {
    const bool sound = img->base >= 0 && img->base + 0x408 <= Image::kSize &&
                       img->base < img->high && img->high <= Image::kSize &&
                       img->ro_base == Image::kFlashBase + static_cast<uint64_t>(img->base);
    if (!sound) __builtin_trap();
  }
  return 0;
}
