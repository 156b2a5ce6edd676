/*
 * Hashes with OpenSSL's one-shot digest call and accepts only a 32-byte result.
 */
#include "imagelib/crypto/sha256.h"

#include <openssl/evp.h>

bool sha256(const uint8_t* data, size_t n, uint8_t out[32]) {
  unsigned int len = 0;
  return EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}
