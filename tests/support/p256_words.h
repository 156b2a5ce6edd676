#pragma once

// p256_int from and to its 32 big-endian bytes, written independently of the
// library, for the elliptic-curve tests.

#include <cstddef>
#include <cstdint>

#include "imagelib/crypto/ecdsa.h"
#include "tests/support/test_util.h"

namespace test {

inline p256_int words_of(const Bytes& be) {
  p256_int v{};
  for (size_t i = 0; i < 32; ++i) v.a[(31 - i) / 4] |= uint32_t{be[i]} << (8 * ((31 - i) % 4));
  return v;
}

inline Bytes be_of(const p256_int& v) {
  Bytes be(32);
  for (size_t i = 0; i < 32; ++i) {
    be[i] = static_cast<uint8_t>(v.a[(31 - i) / 4] >> (8 * ((31 - i) % 4)));
  }
  return be;
}

}  // namespace test
