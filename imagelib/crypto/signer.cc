/*
 * Gives signers a default way to sign data, and gives their callers the key checks that go with
 * it. sign_data hashes the data and hands the digest to the derived class's sign_digest.
 * signature_matches first has signature_kind_of classify the key, then takes the RSA or the ECDSA
 * path. public_half round-trips a key through its public DER encoding, which drops the private
 * part.
 */
#include "imagelib/crypto/signer.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/sha256.h"

namespace {

void free_der(unsigned char* p) { OPENSSL_free(p); }

constexpr size_t kDigestSize = 32;

// r || s over digest, by the key of a context made ready to verify.
bool ecdsa_verifies(EVP_PKEY_CTX* ctx, const uint8_t digest[kDigestSize],
                    const uint8_t raw[p256::kRawSignatureSize]) {
  // OpenSSL verifies ECDSA signatures in DER form, so the fixed 64-byte r || s is re-encoded
  // first.
  p256_int r, s;
  p256::split_raw_signature(raw, &r, &s);
  uint8_t der[p256::kDerMax];
  const size_t der_len = p256::write_der_signature(r, s, der);
  return EVP_PKEY_verify(ctx, der, der_len, digest, kDigestSize) == 1;
}

}  // namespace

int Signer::sign_data(const uint8_t* data, size_t len, std::vector<uint8_t>& sig) {
  uint8_t digest[kDigestSize];
  if (!sha256(data, len, digest)) {
    ERR_clear_error();
    return 0;
  }
  // A signer without a key of its own passes null as the key here.
  return sign_digest(digest, public_key(), sig);
}

bool signature_kind_of(const EVP_PKEY* key, SignatureKind* kind) {
  if (key != nullptr && EVP_PKEY_is_a(key, "RSA")) {
    *kind = SignatureKind::kRsaPkcs1Sha256;
    return true;
  }
  if (p256::is_p256_key(key)) {
    *kind = SignatureKind::kEcdsaP256;
    return true;
  }
  return false;
}

bool signature_matches(const EVP_PKEY* key, SignatureKind kind, const uint8_t digest[32],
                       const uint8_t* sig, size_t sig_len) {
  SignatureKind of;
  // The kinds must agree, because kind alone picks the branch below.
  if (!signature_kind_of(key, &of) || of != kind || sig == nullptr) return false;
  // EVP_PKEY_CTX_new_from_pkey takes a key it does not change.
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  bool good = false;
  if (kind == SignatureKind::kRsaPkcs1Sha256) {
    // The length must equal the modulus size exactly, 256 bytes for a 2048-bit key.
    good = sig_len == static_cast<size_t>(EVP_PKEY_get_size(key)) &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig, sig_len, digest, kDigestSize) == 1;
  } else {
    good = sig_len == p256::kRawSignatureSize && ecdsa_verifies(ctx.get(), digest, sig);
  }
  ERR_clear_error();
  return good;
}

ossl::Pkey public_half(const EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  unsigned char* raw = nullptr;
  const int len = i2d_PUBKEY(key, &raw);
  if (len <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  const ossl::Ptr<unsigned char, free_der> der(raw);
  // d2i_PUBKEY advances the pointer it is given, so it works on a copy.
  const unsigned char* p = raw;
  ossl::Pkey pub(d2i_PUBKEY(nullptr, &p, len));
  if (!pub) ERR_clear_error();
  return pub;
}
