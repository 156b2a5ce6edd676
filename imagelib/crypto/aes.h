#pragma once

#include <cstddef>
#include <cstdint>

// Holder of one AES-128 key; the key bytes are zeroed when it is destroyed.
// No OpenSSL state lives in the object: each operation sets up and drops its
// own context.
class AES128 {
 public:
  AES128() = default;  // key bytes are left unset: call set_key first
  ~AES128();
  AES128(const AES128&) = delete;
  AES128& operator=(const AES128&) = delete;

  void set_key(const uint8_t key[16]);
  void encrypt_block(const uint8_t in[16], uint8_t out[16]) const;
  void decrypt_block(const uint8_t in[16], uint8_t out[16]) const;
  // tag = AES-CMAC(key, SHA-256(data)).
  void cmac_sha256(const uint8_t* data, size_t len, uint8_t tag[16]) const;
  // AES-128-CTR with a zero initial counter block; encrypts and decrypts.
  // False when OpenSSL fails: the buffer is then zeroed, never left half
  // transformed.
  [[nodiscard]] bool ctr_in_place(uint8_t* buf, size_t len) const;

 private:
  uint8_t key_[16];
};

// HKDF-SHA256 (RFC 5869): extract in the constructor, expand on demand. The
// PRK is zeroed when the object is destroyed. A failed extract is remembered:
// such an object never gives out key material.
class HKDF {
 public:
  HKDF(const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len);
  ~HKDF();
  HKDF(const HKDF&) = delete;
  HKDF& operator=(const HKDF&) = delete;

  // False when the extract failed inside OpenSSL.
  bool ok() const { return ok_; }

  // Only the first 64 bytes of info take part; out_len of 0 writes nothing.
  // False, with all of out zeroed, when the extract or an expand step failed;
  // false also for a request beyond 255 blocks, whose excess is zeroed.
  [[nodiscard]] bool expand(const uint8_t* info, size_t info_len, uint8_t* out,
                            size_t out_len) const;

 private:
  uint8_t prk_[32];
  bool ok_;
};
