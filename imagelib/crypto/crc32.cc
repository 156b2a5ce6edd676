#include "imagelib/crypto/crc32.h"

#include <zlib.h>

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x77073096u && kTable[128] == 0xEDB88320u);

}  // namespace

void CRC32::init() { state_ = 0xFFFFFFFF; }

uint32_t CRC32::update(uint8_t b) {
  state_ = (state_ >> 8) ^ kTable[(state_ ^ b) & 0xFF];
  return state_;
}

// zlib's crc32 is the same CRC with sliced or vectorised tables, many times
// faster over a buffer than the byte loop. It takes and gives the
// complemented state, and answers a null buffer with its initial value
// instead of the state: nothing to feed leaves the state as it is.
uint32_t CRC32::update(const uint8_t* data, size_t n) {
  if (n == 0) return state_;
  state_ = ~static_cast<uint32_t>(crc32_z(~state_, data, n));
  return state_;
}

uint32_t CRC32::result() const { return ~state_; }
