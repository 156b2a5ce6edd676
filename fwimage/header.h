#pragma once

// What fwimage reads from a signed image's header, all through the library's
// one codec of its layout (imagelib/image/signed_header.h).

#include <cstddef>
#include <cstdint>

#include "imagelib/image/image.h"
#include "imagelib/image/signed_header.h"

namespace fwimage {

// A header counts as signed when its size field matches the image it heads.
inline bool has_signed_header(const Image& img) {
  const auto size = static_cast<uint32_t>(img.high - img.base);
  return size >= signed_header::kSize &&
         signed_header::decode(img.mem + img.base).image_size == size;
}

// A little-endian number of n bytes as big-endian bytes (how OpenSSL and
// openssl(1) show numbers).
inline void reversed(const uint8_t* le, size_t n, uint8_t* be) {
  for (size_t i = 0; i < n; ++i) be[i] = le[n - 1 - i];
}

}  // namespace fwimage
