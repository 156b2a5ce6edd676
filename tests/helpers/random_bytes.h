#pragma once

// Reproducible pseudo-random test data: the same seed gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "tests/support/test_util.h"

namespace test {

inline Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (uint8_t& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

inline std::string random_string(size_t n, unsigned seed) {
  const Bytes b = random_bytes(n, seed);
  return std::string(b.begin(), b.end());
}

}  // namespace test
