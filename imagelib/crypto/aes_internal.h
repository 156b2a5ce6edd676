#pragma once

// Building blocks behind AES128 and HKDF, visible to their tests. Not part of
// the library's interface.

#include <cstddef>
#include <cstdint>

namespace aes_internal {

// tag = AES-CMAC(key, data[0..len)); false, with tag zeroed, when OpenSSL fails.
bool cmac_aes128(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t tag[16]);

// Longest output expand produces: 255 blocks, the one-byte counter's range.
inline constexpr size_t kHkdfMaxOutput = 255 * 32;

}  // namespace aes_internal
