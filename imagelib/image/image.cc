#include "imagelib/image/image.h"

#include <cstring>

Image::Image() { std::memset(mem, 0xFF, sizeof mem); }

void Image::put(int32_t index, uint8_t value) {
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kSize)) {
    std::fprintf(stderr, "illegal adr %04x\n", static_cast<unsigned>(index));
    ok = false;
    return;
  }
  mem[index] = value;
  if (high < index) high = index;
  if (low > index) low = index;
}

void Image::fill_random() {
  const UniqueFile in(std::fopen("/dev/urandom", "rb"));
  if (!in) return;
  // A short read leaves the tail as it was; nothing depends on every byte being fresh.
  const size_t got = std::fread(mem, 1, sizeof mem, in.get());
  static_cast<void>(got);
}
