#pragma once

// The fields of a signed image's header, read from its bytes with explicit
// little-endian loads at the offsets of SignedHeader.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imagelib/image/image.h"
#include "imagelib/sys/endian.h"

namespace fwimage {

inline constexpr size_t kHeaderSize = sizeof(SignedHeader);
inline constexpr size_t kSignatureAt = offsetof(SignedHeader, signature);
inline constexpr size_t kImgHashAt = offsetof(SignedHeader, img_hash_word);
inline constexpr size_t kHimgFrom = offsetof(SignedHeader, reserved0);  // Himg covers from here
inline constexpr size_t kN0invAt = offsetof(SignedHeader, key_n0inv);
inline constexpr size_t kModulusAt = offsetof(SignedHeader, key_modulus);
inline constexpr size_t kImageSizeAt = offsetof(SignedHeader, image_size);
inline constexpr size_t kEcdsaTypeAt = offsetof(SignedHeader, ecdsa_type);
inline constexpr size_t kEcdsaRAt = offsetof(SignedHeader, ecdsa_r);
inline constexpr size_t kEcdsaSAt = offsetof(SignedHeader, ecdsa_s);
inline constexpr size_t kSwapAt =
    offsetof(SignedHeader, reserved2) + sizeof(SignedHeader::reserved2);
inline constexpr size_t kFusesHashAt = offsetof(SignedHeader, fuses_hash_word);
inline constexpr size_t kInfoHashAt = offsetof(SignedHeader, info_hash_word);
inline constexpr size_t kRsaWords = 96;
inline constexpr size_t kRsaBytes = kRsaWords * 4;

// The header's values, decoded from its 1024 bytes.
struct HeaderFields {
  const uint8_t* bytes;  // the header itself
  uint32_t image_size;
  uint32_t key_n0inv;
  uint32_t ecdsa_type;
  uint32_t swap_size;
  uint32_t swap_offset;
};

inline HeaderFields read_header(const uint8_t* h) {
  const uint32_t swap = load_le32(h + kSwapAt);
  return {h,
          load_le32(h + kImageSizeAt),
          load_le32(h + kN0invAt),
          load_le32(h + kEcdsaTypeAt),
          swap & 0xFFF,
          swap >> 12};
}

// A header counts as signed when its size field matches the image it heads.
inline bool has_signed_header(const Image& img) {
  const auto size = static_cast<uint32_t>(img.high - img.base);
  return size >= kHeaderSize && load_le32(img.mem + img.base + kImageSizeAt) == size;
}

// A little-endian number of n bytes as big-endian bytes (how OpenSSL and
// openssl(1) show numbers).
inline void reversed(const uint8_t* le, size_t n, uint8_t* be) {
  for (size_t i = 0; i < n; ++i) be[i] = le[n - 1 - i];
}

}  // namespace fwimage
