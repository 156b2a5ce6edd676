#pragma once

// What signs for a key whose private half the caller does not hold itself (a
// security key, a PKCS#11 token, a software key behind the same interface):
// given a SHA-256 digest it returns an RSA PKCS#1 v1.5 signature (big-endian,
// as many bytes as the holder gives) or an ECDSA P-256 one (r then s, 32 bytes
// each, big-endian). Every holder checks its signature against the public key
// before it returns one.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/crypto/ossl.h"

enum class SignatureKind {
  kRsaPkcs1Sha256,  // RSA PKCS#1 v1.5 over SHA-256
  kEcdsaP256,       // ECDSA on P-256 over SHA-256, r || s
};

class Signer {
 public:
  virtual ~Signer() = default;
  // 1 with the signature in sig; 0 when the holder refused; -1 when it could
  // not be reached or holds no such key. sig is only written on success. key
  // is the public key to sign for; a signer that holds one key of its own
  // (public_key() not null) signs with that one.
  virtual int sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                          std::vector<uint8_t>& sig) = 0;
  // Signs SHA-256(data) for public_key(), with the same results. A holder that
  // hashes on its own side takes the data itself; by default the digest is
  // made here and signed with sign_digest.
  virtual int sign_data(const uint8_t* data, size_t len, std::vector<uint8_t>& sig);
  // The public key this signer signs for; null for one that signs for
  // whichever key it is given (the ravlet finds its key by the modulus).
  virtual const EVP_PKEY* public_key() const { return nullptr; }
  virtual SignatureKind kind() const { return SignatureKind::kRsaPkcs1Sha256; }
};

// The kind of signature a key makes: RSA, or ECDSA for a P-256 key; false for
// any other key.
bool signature_kind_of(const EVP_PKEY* key, SignatureKind* kind);

// True when sig, in the form above, is a signature of the kind over digest by
// key (which needs only its public half).
bool signature_matches(const EVP_PKEY* key, SignatureKind kind, const uint8_t digest[32],
                       const uint8_t* sig, size_t sig_len);

// A new key holding only the public half of key; null when it has none.
ossl::Pkey public_half(const EVP_PKEY* key);
