#include "imagelib/ravlet/ravlet_signer.h"

#include <cstdio>

#include "imagelib/ravlet/ravlet.h"

int RavletSigner::sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                              std::vector<uint8_t>& sig) {
  fprintf(stderr, "ravlet signing..");
  fflush(stderr);
  uint8_t buf[256];
  uint32_t got = sizeof buf;
  int result;
  {
    Ravlet ravlet;  // released again before anything else happens
    result = ravlet.sign_digest(digest, buf, &got, key);
    fprintf(stderr, "Ravlet.sign: %d\n", result);
  }
  if (result == 1) sig.assign(buf, buf + got);
  return result;
}

int store_in_ravlet(const PublicKey& key) {
  const EVP_PKEY* pkey = key.private_key();
  if (!pkey) return -1;
  Ravlet ravlet;
  // No ravlet reached is -1 here, like every other failure to talk to one;
  // store_key counts it as a refusal.
  if (ravlet.open() != 1) return -1;
  return ravlet.store_key(pkey);
}
