#pragma once

// SHA-256 of a buffer in one call.

#include <cstddef>
#include <cstdint>

// SHA-256 of n bytes into out; false, with out no digest, when OpenSSL cannot compute it.
[[nodiscard]] bool sha256(const uint8_t* data, size_t n, uint8_t out[32]);
