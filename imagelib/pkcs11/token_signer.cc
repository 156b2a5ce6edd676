// Signing on the token: the mechanism for the key, the login again for a key
// that asks for it on every use, and the check of what comes back.

#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/pkcs11/pkcs11_internal.h"
#include "imagelib/sys/verbose.h"

namespace pkcs11 {

namespace {

constexpr size_t kDigestSize = 32;

// Answers after which the token is taken for gone rather than refusing.
bool unreachable(CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR || rv == CKR_TOKEN_NOT_PRESENT ||
         rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
         rv == CKR_CRYPTOKI_NOT_INITIALIZED;
}

const char* mechanism_name(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_SHA256_RSA_PKCS:
      return "CKM_SHA256_RSA_PKCS";
    case CKM_RSA_PKCS:
      return "CKM_RSA_PKCS";
    default:
      return "CKM_ECDSA";
  }
}

}  // namespace

TokenSigner::TokenSigner() = default;
TokenSigner::~TokenSigner() = default;

const char* TokenSigner::mechanism() const {
  if (kind_ == SignatureKind::kEcdsaP256) return mechanism_name(CKM_ECDSA);
  return mechanism_name(sha256_rsa_ ? CKM_SHA256_RSA_PKCS : CKM_RSA_PKCS);
}

int TokenSigner::sign_data(const uint8_t* data, size_t len, std::vector<uint8_t>& sig) {
  uint8_t digest[kDigestSize];
  if (!sha256(data, len, digest)) {
    ERR_clear_error();
    fprintf(stderr, "pkcs11: %s: cannot compute SHA-256\n", name_.c_str());
    return 0;
  }
  if (kind_ == SignatureKind::kRsaPkcs1Sha256 && sha256_rsa_) {
    return sign_input(CKM_SHA256_RSA_PKCS, data, len, digest, sig);
  }
  return sign_digest(digest, nullptr, sig);
}

int TokenSigner::sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                             std::vector<uint8_t>& sig) {
  if (key != nullptr && EVP_PKEY_eq(key, public_.get()) != 1) {
    ERR_clear_error();
    fprintf(stderr, "pkcs11: %s: asked to sign for another key\n", name_.c_str());
    return -1;
  }
  if (kind_ == SignatureKind::kEcdsaP256) {
    return sign_input(CKM_ECDSA, digest, kDigestSize, digest, sig);
  }
  if (!raw_rsa_) {
    fprintf(stderr, "pkcs11: %s: the token signs no bare digest (it lacks CKM_RSA_PKCS)\n",
            name_.c_str());
    return 0;
  }
  // CKM_RSA_PKCS pads what it is given: the DigestInfo and the digest.
  uint8_t info[sizeof kSha256DigestInfo + kDigestSize];
  memcpy(info, kSha256DigestInfo, sizeof kSha256DigestInfo);
  memcpy(info + sizeof kSha256DigestInfo, digest, kDigestSize);
  return sign_input(CKM_RSA_PKCS, info, sizeof info, digest, sig);
}

bool TokenSigner::context_login() {
  const HeldPin& pin = *always_authenticate_;
  const CK_RV rv = session_->module->C_Login(
      session_->handle, CKU_CONTEXT_SPECIFIC,
      pin.pad ? nullptr : const_cast<uint8_t*>(pin.value.bytes), pin.pad ? 0 : pin.len);
  if (rv == CKR_OK) return true;
  fprintf(stderr, "pkcs11: %s: the token refused the PIN for this signature: %s\n", name_.c_str(),
          rv_name(rv).c_str());
  return false;
}

int TokenSigner::sign_input(unsigned long mechanism, const uint8_t* input, size_t len,
                            const uint8_t digest[32], std::vector<uint8_t>& sig) {
  if (verbose)
    fprintf(stderr, "pkcs11: %s: signing with %s\n", name_.c_str(), mechanism_name(mechanism));
  CK_FUNCTION_LIST* const m = session_->module;
  const CK_SESSION_HANDLE h = session_->handle;
  std::vector<uint8_t> out(kind_ == SignatureKind::kEcdsaP256
                               ? p256::kRawSignatureSize
                               : static_cast<size_t>(EVP_PKEY_get_size(public_.get())));
  CK_ULONG out_len = out.size();
  CK_MECHANISM mech{mechanism, nullptr, 0};
  CK_RV rv = m->C_SignInit(h, &mech, object_);
  if (rv != CKR_OK) {
    fprintf(stderr, "pkcs11: %s: C_SignInit: %s\n", name_.c_str(), rv_name(rv).c_str());
    return unreachable(rv) ? -1 : 0;
  }
  if (always_authenticate_ && !context_login()) {
    // A call of C_Sign that fails or signs ends the operation the login did not open.
    m->C_Sign(h, const_cast<uint8_t*>(input), len, out.data(), &out_len);
    return 0;
  }
  rv = m->C_Sign(h, const_cast<uint8_t*>(input), len, out.data(), &out_len);
  if (rv != CKR_OK) {
    fprintf(stderr, "pkcs11: %s: C_Sign: %s\n", name_.c_str(), rv_name(rv).c_str());
    return unreachable(rv) ? -1 : 0;
  }
  // A module that claims more than the buffer held has written no signature we can use.
  if (out_len > out.size()) out_len = 0;
  // An RSA signature is a number: one given without its leading zero bytes is the same one.
  if (kind_ == SignatureKind::kRsaPkcs1Sha256 && out_len > 0 && out_len < out.size()) {
    std::copy_backward(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_len), out.end());
    std::fill(out.begin(), out.end() - static_cast<std::ptrdiff_t>(out_len), 0);
    out_len = out.size();
  }
  if (!signature_matches(public_.get(), kind_, digest, out.data(), out_len)) {
    fprintf(stderr, "pkcs11: %s: the token's signature does not verify with its public key\n",
            name_.c_str());
    return 0;
  }
  out.resize(out_len);
  sig = std::move(out);
  return 1;
}

}  // namespace pkcs11
