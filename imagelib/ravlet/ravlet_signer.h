#pragma once

// The ravlet as a Signer: each signature opens the bus, walks the ravlets
// until one that holds the key signs, and releases everything again before
// it returns. Prints "ravlet signing.." and "Ravlet.sign: N" on standard error.

#include "imagelib/crypto/publickey.h"
#include "imagelib/crypto/signer.h"

class RavletSigner : public Signer {
 public:
  int sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                  std::vector<uint8_t>& sig) override;
};

// Copies the private key into the first ravlet: 0 on success, 1 when the
// ravlet refuses, -1 when there is no private key, no ravlet is reached or the
// lock or transport fails. Public API with no caller in the programs
// (fwimage's ravlet store-key checks the key's shape first, to say why a
// ravlet would refuse it): the one call for a program that provisions
// ravlets from key files.
int store_in_ravlet(const PublicKey& key);
