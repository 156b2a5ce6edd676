#pragma once

// Key material in a stack buffer, wiped when its scope ends however it ends.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>

template <size_t N>
struct Secret {
  uint8_t bytes[N];
  Secret() = default;
  ~Secret() { OPENSSL_cleanse(bytes, N); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};
