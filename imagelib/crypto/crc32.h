#pragma once

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), fed in pieces.

#include <cstddef>
#include <cstdint>

class CRC32 {
 public:
  // Starts a new checksum.
  void init();
  // Feeds bytes; returns the new state.
  uint32_t update(const uint8_t* data, size_t n);
  uint32_t update(uint8_t b);
  // The checksum of the bytes fed so far; more may follow.
  uint32_t result() const;

 private:
  // Starts out as after init, so a forgotten init still gives the standard CRC.
  uint32_t state_ = 0xFFFFFFFF;
};
