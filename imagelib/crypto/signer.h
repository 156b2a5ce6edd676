#pragma once

// What signs for a key whose private half this process does not hold (a
// security key, a PKCS#11 token): given a SHA-256 digest and the public key it
// signs for, it returns an RSA PKCS#1 v1.5 signature (big-endian, as many bytes
// as the holder gives) or an ECDSA P-256 one (r then s, 32 bytes each,
// big-endian). The caller checks the signature before it uses it.

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

class Signer {
 public:
  virtual ~Signer() = default;
  // 1 with the signature in sig; 0 when the holder refused; -1 when it could
  // not be reached or holds no such key. sig is only written on success.
  virtual int sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                          std::vector<uint8_t>& sig) = 0;
};
