#include "imagelib/crypto/aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imagelib/crypto/aes_internal.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/secret.h"
#include "imagelib/sys/verbose.h"

// When OpenSSL itself fails (in practice only when it cannot allocate), the
// output is zeroed so that no caller ever works on uninitialised bytes or, for
// counter mode, sends plaintext where ciphertext was expected; a line is
// printed in verbose mode. Counter mode and HKDF also say so in their result,
// since their callers must not go on with zeroed key material or payloads.

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kDigest = 32;
constexpr size_t kInfoMax = 64;
// OpenSSL counts update lengths in int; longer buffers go in slices of this.
constexpr size_t kSlice = size_t{1} << 30;

void report_failure(const char* what) {
  if (verbose) fprintf(stderr, "%s: OpenSSL failure\n", what);
}

// MAC `name` over data, its underlying algorithm set by the parameter
// `alg_param` = `alg`. Writes exactly out_len bytes, zeros when OpenSSL fails.
bool mac_once(const char* name, const char* alg_param, const char* alg, const uint8_t* key,
              size_t key_len, const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
  // An empty key still needs an address: a null key means "keep the old one".
  static const uint8_t kNoKey = 0;
  if (key_len == 0) key = &kNoKey;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(alg_param, const_cast<char*>(alg), 0),
      OSSL_PARAM_construct_end()};
  ossl::Mac mac(EVP_MAC_fetch(nullptr, name, nullptr));
  ossl::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  size_t written = 0;
  const bool ok = ctx && EVP_MAC_init(ctx.get(), key, key_len, params) == 1 &&
                  (len == 0 || EVP_MAC_update(ctx.get(), data, len) == 1) &&
                  EVP_MAC_final(ctx.get(), out, &written, out_len) == 1 && written == out_len;
  if (!ok) OPENSSL_cleanse(out, out_len);
  return ok;
}

bool hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len,
                 uint8_t out[kDigest]) {
  return mac_once("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256", key, key_len, data, len, out, kDigest);
}

// One ECB block with padding off; enc selects the direction.
void ecb_block(const uint8_t key[kBlock], const uint8_t in[kBlock], uint8_t out[kBlock], int enc) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  const bool ok =
      ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, enc) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), out, &written, in, int{kBlock}) == 1 && written == int{kBlock};
  if (!ok) {
    OPENSSL_cleanse(out, kBlock);
    report_failure(enc ? "AES128::encrypt_block" : "AES128::decrypt_block");
  }
}

}  // namespace

namespace aes_internal {

bool cmac_aes128(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t tag[16]) {
  return mac_once("CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", key, kBlock, data, len, tag,
                  kBlock);
}

}  // namespace aes_internal

AES128::~AES128() { OPENSSL_cleanse(key_, sizeof key_); }

void AES128::set_key(const uint8_t key[16]) { memcpy(key_, key, sizeof key_); }

void AES128::encrypt_block(const uint8_t in[16], uint8_t out[16]) const {
  ecb_block(key_, in, out, 1);
}

void AES128::decrypt_block(const uint8_t in[16], uint8_t out[16]) const {
  ecb_block(key_, in, out, 0);
}

void AES128::cmac_sha256(const uint8_t* data, size_t len, uint8_t tag[16]) const {
  Secret<kDigest> digest;
  const bool ok = EVP_Digest(data, len, digest.bytes, nullptr, EVP_sha256(), nullptr) == 1 &&
                  aes_internal::cmac_aes128(key_, digest.bytes, kDigest, tag);
  if (!ok) {
    OPENSSL_cleanse(tag, kBlock);
    report_failure("AES128::cmac_sha256");
  }
}

bool AES128::ctr_in_place(uint8_t* buf, size_t len) const {
  if (len == 0) return true;
  static const uint8_t kZeroCounter[kBlock] = {};
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok =
      ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key_, kZeroCounter, 1) == 1;
  // The counter carries on across updates of one context, so slicing keeps
  // the keystream of a single update.
  for (size_t done = 0; ok && done < len;) {
    const int slice = static_cast<int>(std::min(len - done, kSlice));
    int written = 0;
    ok = EVP_CipherUpdate(ctx.get(), buf + done, &written, buf + done, slice) == 1 &&
         written == slice;
    done += static_cast<size_t>(slice);
  }
  if (!ok) {
    OPENSSL_cleanse(buf, len);
    report_failure("AES128::ctr_in_place");
  }
  return ok;
}

HKDF::HKDF(const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len)
    : ok_(hmac_sha256(salt, salt_len, ikm, ikm_len, prk_)) {
  if (!ok_) report_failure("HKDF");
}

HKDF::~HKDF() {
  OPENSSL_cleanse(prk_, sizeof prk_);
  OPENSSL_cleanse(&ok_, sizeof ok_);
}

bool HKDF::expand(const uint8_t* info, size_t info_len, uint8_t* out, size_t out_len) const {
  if (out_len == 0) return ok_;
  // A failed extract left a PRK anyone can compute: nothing may come from it.
  bool ok = ok_;
  const size_t info_used = std::min(info_len, kInfoMax);
  const size_t produced = std::min(out_len, aes_internal::kHkdfMaxOutput);
  // T(c-1) || info || c, at most 32 + 64 + 1 bytes.
  Secret<kDigest + kInfoMax + 1> input;
  Secret<kDigest> block;
  size_t prev_len = 0;  // T(0) is empty
  for (size_t done = 0, counter = 1; ok && done < produced; ++counter) {
    if (info_used > 0) memcpy(input.bytes + prev_len, info, info_used);
    input.bytes[prev_len + info_used] = static_cast<uint8_t>(counter);
    ok = hmac_sha256(prk_, sizeof prk_, input.bytes, prev_len + info_used + 1, block.bytes);
    const size_t take = std::min(kDigest, produced - done);
    memcpy(out + done, block.bytes, take);
    done += take;
    memcpy(input.bytes, block.bytes, kDigest);
    prev_len = kDigest;
  }
  if (!ok) {
    OPENSSL_cleanse(out, out_len);
    report_failure("HKDF::expand");
    return false;
  }
  // Past 255 blocks the counter would wrap and repeat key material: the
  // excess is zeroed instead, and the request counts as failed.
  if (produced < out_len) {
    memset(out + produced, 0, out_len - produced);
    return false;
  }
  return true;
}
