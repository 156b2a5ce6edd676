#pragma once

// A private key from a PEM file behind the Signer interface: RSA (PKCS#1
// v1.5) or ECDSA P-256, signed by OpenSSL in this process.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/signer.h"

class SoftwareSigner : public Signer {
 public:
  // Never fatal: a file without an RSA or P-256 private key prints one line
  // and leaves ok() false.
  explicit SoftwareSigner(const std::string& path);

  bool ok() const { return private_ != nullptr; }
  // -1 when key is given and is not this signer's public key.
  int sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                  std::vector<uint8_t>& sig) override;
  const EVP_PKEY* public_key() const override { return public_.get(); }
  SignatureKind kind() const override { return kind_; }

 private:
  ossl::Pkey private_;
  ossl::Pkey public_;
  SignatureKind kind_ = SignatureKind::kRsaPkcs1Sha256;
};
