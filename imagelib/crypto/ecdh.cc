#include "imagelib/crypto/ecdh.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "imagelib/crypto/aes.h"
#include "imagelib/crypto/secret.h"

namespace {

constexpr size_t kPoint = p256::kPointSize;
constexpr size_t kTag = 32;
constexpr size_t kOverhead = kPoint + kTag;
// Shorter blobs are refused: at least four bytes beyond the overhead.
constexpr size_t kMinBlob = 101;
constexpr size_t kAesKey = 16;
constexpr size_t kBlobKeys = kAesKey + 32;

// A blob the operations can work on: the clear prefix ends before the tag
// and the length fits the int result.
bool blob_fits(size_t len, size_t clear_len) {
  return len >= kMinBlob && len <= size_t{INT_MAX} && clear_len <= len - kOverhead;
}

// The tag: HMAC-SHA256 under the blob's MAC key over the prefix and payload.
bool blob_tag(const uint8_t keys[kBlobKeys], const uint8_t* buf, size_t len, uint8_t tag[kTag]) {
  unsigned int tag_len = 0;
  const bool made = HMAC(EVP_sha256(), keys + kAesKey, kBlobKeys - kAesKey, buf + kPoint,
                         len - kOverhead, tag, &tag_len) != nullptr &&
                    tag_len == kTag;
  if (!made) ERR_clear_error();
  return made;
}

// False when OpenSSL fails; the payload is then zeroed.
bool blob_ctr(const uint8_t keys[kBlobKeys], uint8_t* buf, size_t len, size_t clear_len) {
  AES128 aes;
  aes.set_key(keys);
  return aes.ctr_in_place(buf + kPoint + clear_len, len - kOverhead - clear_len);
}

// The private scalar of a P-256 key if it can agree on anything, else null.
ossl::SecureBignum usable_scalar(const EVP_PKEY* pkey) {
  ossl::SecureBignum d = p256::private_scalar(pkey);
  if (!p256::scalar_in_range(d.get())) d.reset();
  return d;
}

}  // namespace

ECDH::ECDH()
    : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
      priv_(usable_scalar(pkey_.get())),
      group_(p256::new_group()) {
  if (!priv_) fprintf(stderr, "ECDH: cannot generate a P-256 key\n");
}

ECDH::ECDH(const std::string& path)
    : pkey_(p256::load_pem_key(path)),
      priv_(usable_scalar(pkey_.get())),
      group_(p256::new_group()) {
  if (!pkey_) fprintf(stderr, "ECDSA: failed to load ECDH key from '%s'\n", path.c_str());
}

ECDH::ECDH(ossl::Pkey key)
    : pkey_(std::move(key)), priv_(usable_scalar(pkey_.get())), group_(p256::new_group()) {}

ECDH::~ECDH() {
  group_.reset();
  priv_.reset();
  pkey_.reset();
}

bool ECDH::ok() const { return p256::is_ec_key(pkey_.get()); }

size_t ECDH::export_public_key(uint8_t out[65]) const {
  return p256::encode_public_point(pkey_.get(), group_.get(), out);
}

ECDH::Agreement ECDH::agree(const uint8_t peer[65], uint8_t shared[65]) const {
  memset(shared, 0, kPoint);
  if (!priv_ || !group_) return Agreement::kNoPrivateKey;
  // Only the uncompressed form: OpenSSL also decodes the hybrid tags 0x06 and
  // 0x07, which would give one point two encodings and let a changed blob
  // pass its tag check.
  if (peer[0] != 0x04) return Agreement::kBadPeer;
  const ossl::EcPoint p(EC_POINT_new(group_.get()));
  const ossl::SecureEcPoint q(EC_POINT_new(group_.get()));
  // Decoding checks that the peer is on the curve; with cofactor 1 and a
  // scalar below the order, the product is never the point at infinity.
  const bool done =
      p && q && EC_POINT_oct2point(group_.get(), p.get(), peer, kPoint, nullptr) == 1 &&
      EC_POINT_mul(group_.get(), q.get(), nullptr, p.get(), priv_.get(), nullptr) == 1 &&
      EC_POINT_point2oct(group_.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, shared, kPoint,
                         nullptr) == kPoint;
  if (done) return Agreement::kDone;
  ERR_clear_error();
  OPENSSL_cleanse(shared, kPoint);
  return Agreement::kBadPeer;
}

ECDH::Agreement ECDH::derive(const uint8_t peer[65], uint8_t* out, size_t out_len,
                             const uint8_t* salt, size_t salt_len, const uint8_t* info,
                             size_t info_len) const {
  Secret<kPoint> shared;
  const Agreement agreed = agree(peer, shared.bytes);
  if (agreed != Agreement::kDone) {
    if (out_len > 0) memset(out, 0, out_len);
    return agreed;
  }
  const HKDF hkdf(shared.bytes + 1, p256::kScalarSize, salt, salt_len);
  // expand zeroes out when it fails, also after a failed extract.
  return hkdf.expand(info, info_len, out, out_len) ? agreed : Agreement::kNoKeys;
}

void ECDH::report(Agreement failure) {
  if (failure == Agreement::kBadPeer) {
    fprintf(stderr, "ECDH: peer point is not on P-256\n");
  } else if (failure == Agreement::kNoPrivateKey) {
    fprintf(stderr, "ECDH: no private P-256 key to agree with\n");
  } else if (failure == Agreement::kNoKeys) {
    fprintf(stderr, "ECDH: cannot derive keys\n");
  }
}

void ECDH::compute_shared_point(const uint8_t peer[65], uint8_t out[65]) const {
  report(agree(peer, out));
}

void ECDH::compute_shared_secret(const uint8_t peer[65], uint8_t out[32]) const {
  Secret<kPoint> shared;
  const Agreement agreed = agree(peer, shared.bytes);
  if (agreed != Agreement::kDone || SHA256(shared.bytes + 1, p256::kScalarSize, out) == nullptr) {
    memset(out, 0, SHA256_DIGEST_LENGTH);
  }
  report(agreed);
}

void ECDH::compute_shared_secret(const p256_int& x, const p256_int& y, uint8_t out[32]) const {
  uint8_t peer[kPoint];
  point_from_p256(x, y, peer);
  compute_shared_secret(peer, out);
}

bool ECDH::derive_keys(const uint8_t peer[65], uint8_t* out, size_t out_len, const uint8_t* salt,
                       size_t salt_len, const uint8_t* info, size_t info_len) const {
  const Agreement derived = derive(peer, out, out_len, salt, salt_len, info, info_len);
  report(derived);
  return derived == Agreement::kDone;
}

int ECDH::in_place_encrypt(uint8_t* buf, size_t len, size_t clear_len) const {
  if (!blob_fits(len, clear_len)) return -2;
  Secret<kBlobKeys> keys;
  const Agreement agreed =
      derive(buf, keys.bytes, kBlobKeys, seal_salt, sizeof seal_salt, seal_info, sizeof seal_info);
  if (agreed != Agreement::kDone) {
    report(agreed);
    return -1;
  }
  uint8_t own[kPoint];
  if (export_public_key(own) != kPoint) {
    fprintf(stderr, "ECDH: no own public point to seal with\n");
    return -1;
  }
  memcpy(buf, own, kPoint);
  // A blob without a valid tag must not pass for sealed.
  if (!blob_ctr(keys.bytes, buf, len, clear_len)) {
    memset(buf + len - kTag, 0, kTag);
    fprintf(stderr, "ECDH: cannot encrypt the payload\n");
    return -1;
  }
  if (!blob_tag(keys.bytes, buf, len, buf + len - kTag)) {
    memset(buf + len - kTag, 0, kTag);
    fprintf(stderr, "ECDH: cannot compute the tag\n");
    return -1;
  }
  return static_cast<int>(len);
}

int ECDH::in_place_decrypt(uint8_t* buf, size_t len, size_t clear_len) const {
  if (!blob_fits(len, clear_len)) return -2;
  Secret<kBlobKeys> keys;
  const Agreement agreed =
      derive(buf, keys.bytes, kBlobKeys, seal_salt, sizeof seal_salt, seal_info, sizeof seal_info);
  if (agreed == Agreement::kNoPrivateKey || agreed == Agreement::kNoKeys) {
    report(agreed);
    return -1;
  }
  // A sender point off the curve gives no keys, so no tag can match.
  // The tag a forged blob should have carried is not left on the stack.
  Secret<kTag> expected;
  const bool match = agreed == Agreement::kDone && blob_tag(keys.bytes, buf, len, expected.bytes) &&
                     CRYPTO_memcmp(expected.bytes, buf + len - kTag, kTag) == 0;
  if (!match) {
    fprintf(stderr, "in_place_decrypt hmac mismatch\n");
    return -1;
  }
  if (!blob_ctr(keys.bytes, buf, len, clear_len)) {
    fprintf(stderr, "ECDH: cannot decrypt the payload\n");
    return -1;
  }
  fprintf(stderr, "in_place_decrypt size %lu\n", static_cast<unsigned long>(len - kOverhead));
  return static_cast<int>(len - kOverhead);
}
