/*
 * Loads a PEM private key once and signs digests with it in this process. The constructor settles
 * the kind, then the public half, then the private key, and sign_digest answers -1 unless all of
 * that succeeded. A new signature must pass signature_matches under the public half before the
 * caller's vector changes.
 */
#include "imagelib/crypto/software_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "imagelib/crypto/ecdsa.h"

namespace {

using Bignum = ossl::Ptr<BIGNUM, BN_free>;
using EcdsaSig = ossl::Ptr<ECDSA_SIG, ECDSA_SIG_free>;

// A P-256 scalar must also be in range; for RSA, having the private exponent is enough.
bool has_private_part(const EVP_PKEY* key, SignatureKind kind) {
  if (kind == SignatureKind::kEcdsaP256) {
    const ossl::SecureBignum d = p256::private_scalar(key);
    return d && p256::scalar_in_range(d.get());
  }
  BIGNUM* raw = nullptr;
  const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &raw) == 1;
  const ossl::SecureBignum d(raw);
  ERR_clear_error();
  return has;
}

// OpenSSL's DER ECDSA signature as r || s; empty when it is not one.
std::vector<uint8_t> raw_ecdsa(const uint8_t* der, size_t len) {
  const unsigned char* p = der;
  const EcdsaSig es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!es) return {};
  std::vector<uint8_t> raw(p256::kRawSignatureSize);
  const int size = static_cast<int>(p256::kScalarSize);
  // Padding fixes each half at 32 bytes: an r that fits in 31 gets a leading zero, so s still
  // starts at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), raw.data(), size) != size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), raw.data() + size, size) != size) {
    return {};
  }
  return raw;
}

}  // namespace

SoftwareSigner::SoftwareSigner(const std::string& path) {
  ossl::Pkey key = p256::load_pem_key(path);
  if (!key || !signature_kind_of(key.get(), &kind_) || !has_private_part(key.get(), kind_)) {
    fprintf(stderr, "SoftwareSigner: no RSA or P-256 private key in '%s'\n", path.c_str());
    return;
  }
  public_ = public_half(key.get());
  // Stored last, and only with a public half, so ok() implies that public_ is set too.
  if (public_) private_ = std::move(key);
}

int SoftwareSigner::sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                                std::vector<uint8_t>& sig) {
  if (!ok() || (key != nullptr && EVP_PKEY_eq(key, public_.get()) != 1)) {
    ERR_clear_error();
    return -1;
  }
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_.get(), nullptr));
  // This is the upper bound; EVP_PKEY_sign sets len to the bytes written, which varies for DER
  // ECDSA signatures.
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(private_.get()));
  std::vector<uint8_t> out(len);
  const bool rsa = kind_ == SignatureKind::kRsaPkcs1Sha256;
  const bool made = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    (!rsa || (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                              EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1)) &&
                    EVP_PKEY_sign(ctx.get(), out.data(), &len, digest, 32) == 1;
  ERR_clear_error();
  if (!made) return 0;
  out.resize(len);
  // An empty result fails the length check in signature_matches, so the call returns 0.
  if (!rsa) out = raw_ecdsa(out.data(), out.size());
  // A failure inside OpenSSL must not pass as a signature.
  if (!signature_matches(public_.get(), kind_, digest, out.data(), out.size())) return 0;
  sig = std::move(out);
  return 1;
}
