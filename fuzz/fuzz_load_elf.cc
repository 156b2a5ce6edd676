// Arbitrary bytes as an ELF file: Image::load_elf must refuse or load them without touching
// memory outside its buffers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "imagelib/image/image.h"
#include "imagelib/sys/verbose.h"

namespace {

// One in-memory file for the whole run, rewritten for every input.
fuzz::InputFile input;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader's diagnostics would drown the fuzzer's own output. Only the C stream is
  // silenced: libFuzzer keeps its own handle on it and the sanitizers write to fd 2.
  if (FILE* null = fopen("/dev/null", "w")) stderr = null;
  input.open("fuzz_load_elf");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input.set(data, size);
  // Odd inputs also run the listing code.
  verbose = size % 2 == 1;
  const auto img = std::make_unique<Image>();
  // An accepted file describes an image inside the buffer, vector table included.
  if (img->load_elf(input.path())) {
    const bool sound = img->base >= 0 && img->base + 0x408 <= Image::kSize &&
                       img->base < img->high && img->high <= Image::kSize &&
                       img->ro_base == Image::kFlashBase + static_cast<uint64_t>(img->base);
    fuzz::check(sound);
  }
  return 0;
}
