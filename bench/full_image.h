#pragma once

// A full 512 KiB image for the benchmarks: random bytes (or erased flash),
// its bounds the whole buffer.

#include <cstdint>
#include <memory>
#include <random>

#include "imagelib/image/image.h"

namespace bench {

inline std::unique_ptr<Image> full_image(bool erased) {
  auto img = std::make_unique<Image>();
  std::mt19937 gen(42);
  if (!erased) {
    for (auto& b : img->mem) b = static_cast<uint8_t>(gen());
  }
  img->base = 0;
  img->high = Image::kSize;
  img->ro_base = img->rx_base = Image::kFlashBase;
  img->ro_end = img->rx_end = Image::kFlashBase + Image::kSize;
  return img;
}

}  // namespace bench
