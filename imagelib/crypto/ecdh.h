#pragma once

// ECDH key agreement on NIST P-256, and sealed blobs opened and made in place
// with keys derived from it (AES-128-CTR payload, HMAC-SHA256 tag).

#include <cstddef>
#include <cstdint>
#include <string>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/ossl.h"

// HKDF salt and info of the blob keys; both sides of an exchange use these.
inline constexpr uint8_t seal_salt[8] = {'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S'};
inline constexpr uint8_t seal_info[8] = {'I', 'I', 'I', 'I', 'I', 'I', 'I', 'I'};

// A P-256 key pair for agreeing secrets. Points cross the interface as 65-byte
// uncompressed SEC1 encodings. An agreement that cannot be made (peer point
// not on P-256, no private P-256 key) prints why and writes zeros.
//
// Sealed blob of len bytes: point (65) | clear prefix (clear_len) | payload |
// tag (32), the tag an HMAC over the clear prefix and the payload.
class ECDH {
 public:
  // A fresh key pair.
  ECDH();
  // A PEM private or public key; ok() false, with a message, when unreadable.
  explicit ECDH(const std::string& path);
  // A key the caller loaded (key_file.h); ok() as for a file holding it.
  explicit ECDH(ossl::Pkey key);
  ~ECDH();
  ECDH(const ECDH&) = delete;
  ECDH& operator=(const ECDH&) = delete;

  // True when an elliptic-curve key is held, whether or not it is of use (as
  // for ECDSA: a key on another curve or with the point at infinity exports
  // nothing and agrees on nothing).
  bool ok() const;

  // Writes the own public point; returns 65, or 0 (out zeroed) without one.
  size_t export_public_key(uint8_t out[65]) const;
  // out = d * peer, encoded. Public API with no caller in the programs, which
  // hash its x coordinate (compute_shared_secret, derive_keys): for a
  // protocol that needs the whole point, both coordinates.
  void compute_shared_point(const uint8_t peer[65], uint8_t out[65]) const;
  // out = SHA-256 of the shared point's x coordinate (32 bytes big-endian).
  void compute_shared_secret(const uint8_t peer[65], uint8_t out[32]) const;
  void compute_shared_secret(const p256_int& x, const p256_int& y, uint8_t out[32]) const;
  // out_len bytes of HKDF-SHA256 with the shared x coordinate as input key
  // material. False, with out zeroed and a line printed, when no key can be
  // agreed or the derivation fails inside OpenSSL. Public API: the sealed
  // blobs derive their keys the same way with seal_salt and seal_info; this
  // is for a protocol of the caller's own over the same agreement (another
  // salt, info or length).
  [[nodiscard]] bool derive_keys(const uint8_t peer[65], uint8_t* out, size_t out_len,
                                 const uint8_t* salt, size_t salt_len, const uint8_t* info,
                                 size_t info_len) const;

  // Seals a buffer that starts with the recipient's point: returns len, -2
  // for len <= 100, len above INT_MAX or a clear prefix reaching into the tag,
  // -1 when no key can be agreed or derived; those refusals leave the buffer
  // untouched. Should OpenSSL fail to encrypt or to compute the tag, the
  // result is -1 with a zero tag (and a zeroed payload when encrypting failed).
  int in_place_encrypt(uint8_t* buf, size_t len, size_t clear_len) const;
  // Opens a sealed blob: returns len - 97, -1 on a tag mismatch (or no key
  // agreed or derived), -2 as for sealing. The tag is checked before anything
  // is decrypted; only a success changes the buffer, but for a decryption
  // that fails inside OpenSSL: -1 with the payload zeroed.
  int in_place_decrypt(uint8_t* buf, size_t len, size_t clear_len) const;

 private:
  enum class Agreement { kDone, kBadPeer, kNoPrivateKey, kNoKeys };

  // The shared point into shared (zeros when there is none); prints nothing.
  Agreement agree(const uint8_t peer[65], uint8_t shared[65]) const;
  // derive_keys without the report; kNoKeys when HKDF fails.
  Agreement derive(const uint8_t peer[65], uint8_t* out, size_t out_len, const uint8_t* salt,
                   size_t salt_len, const uint8_t* info, size_t info_len) const;
  static void report(Agreement failure);

  ossl::Pkey pkey_;
  ossl::SecureBignum priv_;  // the private scalar of a P-256 key, else null
  ossl::EcGroup group_;
};
