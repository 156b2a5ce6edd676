#pragma once

// SHA-256 of a buffer in one call.

#include <cstddef>
#include <cstdint>

// SHA-256 of n bytes into out; false, with out no digest, when OpenSSL cannot compute it.
[[nodiscard]] bool sha256(const uint8_t* data, size_t n, uint8_t out[32]);

// The DER DigestInfo header of a SHA-256 digest, which a PKCS#1 v1.5
// signature puts in front of the digest (RFC 8017, 9.2).
inline constexpr uint8_t kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                  0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                  0x01, 0x05, 0x00, 0x04, 0x20};
