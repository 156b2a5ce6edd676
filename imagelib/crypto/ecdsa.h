#pragma once

// ECDSA on NIST P-256 with SHA-256, the p256_int word form its values travel
// in, and the P-256 helpers that the ECDH key shares with it.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/signer.h"

// A 256-bit unsigned integer as eight 32-bit words, least significant word
// first; on the little-endian host its memory image is the 32 bytes of the
// integer, least significant byte first.
struct p256_int {
  uint32_t a[8];
};
static_assert(sizeof(p256_int) == 32, "p256_int is exactly its 32 value bytes");

// Writes (x, y) as an uncompressed SEC1 point: 0x04, x and y each 32 bytes
// big-endian. The inputs must not overlap out.
void point_from_p256(const p256_int& x, const p256_int& y, uint8_t out[65]);

// An ECDSA P-256 key for signing and verifying SHA-256 signatures, with r and
// s as p256_int. Loaded from a PEM file (private key or SubjectPublicKeyInfo)
// or built from public coordinates. Failures inside OpenSSL on a usable key
// print the failed guard and abort; caller errors print a line and fail.
class ECDSA {
 public:
  // Never fatal: a file that cannot be read leaves an object with ok() false.
  explicit ECDSA(const std::string& path);
  // A key the caller loaded (key_file.h); ok() as for a file holding it.
  explicit ECDSA(ossl::Pkey key);
  // A public-only key; ok() is false, with a message, when (x, y) is not on P-256.
  ECDSA(const p256_int& x, const p256_int& y);
  // The public key of a signer that holds the private half (a PKCS#11
  // token), which must make ECDSA P-256 signatures: sign has it sign the
  // digest. It must outlive the key.
  explicit ECDSA(Signer& signer);
  ~ECDSA();
  ECDSA(const ECDSA&) = delete;
  ECDSA& operator=(const ECDSA&) = delete;

  // True when an elliptic-curve key is held, whether or not it is of use: a
  // key on another curve, or one whose public point is the point at infinity
  // (an empty point in the file, or a private scalar of 0 or the group order
  // without a public part), is held with ok() true, yet exports nothing,
  // prints one line instead of its point, cannot sign and verifies nothing.
  bool ok() const;
  int sig_type() const { return 1; }

  // Writes the public point, uncompressed; returns 65, or 0 (out zeroed) when
  // there is no P-256 public point (none at all, or the point at infinity).
  size_t export_public_key(uint8_t out[65]) const;
  // Prints the public key as two C initialisers, pub_x and pub_y; without a
  // P-256 public point one line on stderr and nothing on stdout.
  void print_public_key() const;

  // A signature: sign_init, any number of sign_update, then sign. sign writes
  // r and s (eight words each); on a key that cannot sign (no private part,
  // not P-256) or without a prior sign_init it leaves them zero, prints why
  // and returns false.
  void sign_init();
  void sign_update(const uint8_t* data, size_t n);
  bool sign(uint32_t* r, uint32_t* s);

  // A verification: verify_init, any number of verify_update, then verify.
  // Public API with no caller in the programs (fwimage verify checks with
  // OpenSSL directly, so that a fault here cannot hide one in signing): for
  // a loader or tool that checks what sign_ecdsa made, with r and s as the
  // header holds them.
  void verify_init();
  void verify_update(const uint8_t* data, size_t n);
  bool verify(const p256_int& r, const p256_int& s);

 private:
  enum class Stage { kIdle, kSigning, kVerifying };

  // Why this key cannot sign, or null when it can.
  const char* sign_refusal() const;
  // sign, through signer_.
  bool sign_elsewhere(uint32_t* r, uint32_t* s);

  ossl::Pkey pkey_;
  ossl::MdCtx ctx_;
  Stage stage_ = Stage::kIdle;
  Signer* signer_ = nullptr;
};

// P-256 helpers for ECDSA and ECDH.
namespace p256 {

inline constexpr size_t kPointSize = 65;
inline constexpr size_t kScalarSize = 32;
// The largest DER form of a signature: SEQUENCE of two 33-byte INTEGERs.
inline constexpr size_t kDerMax = 2 + 2 * (2 + 33);
// A signature as r || s, each 32 bytes big-endian (PKCS#11's form).
inline constexpr size_t kRawSignatureSize = 2 * kScalarSize;

// The prime256v1 group (null only when OpenSSL cannot allocate).
ossl::EcGroup new_group();

// Reads a PEM private key of any type or, failing that, a PEM public key
// (SubjectPublicKeyInfo), as load_pem_key_file does; null when neither can be read.
ossl::Pkey load_pem_key(const std::string& path);

// True for an elliptic-curve key, on any curve.
bool is_ec_key(const EVP_PKEY* pkey);

// True for an elliptic-curve key on the named curve P-256.
bool is_p256_key(const EVP_PKEY* pkey);

// The private scalar of a P-256 key; null when it has none.
ossl::SecureBignum private_scalar(const EVP_PKEY* pkey);

// True for a scalar that makes a key: 0 < d < the order of the group. A file
// may hold any number there.
bool scalar_in_range(const BIGNUM* d);

// The public point of a P-256 key decoded on group; null when the key has no
// point there or its point is the point at infinity.
ossl::EcPoint public_point(const EVP_PKEY* pkey, const EC_GROUP* group);

// The key's public point re-encoded uncompressed on group; returns 65, or 0
// with out zeroed when public_point finds none.
size_t encode_public_point(const EVP_PKEY* pkey, const EC_GROUP* group, uint8_t out[kPointSize]);

// A check of the DER walk that did not hold: its text and its line.
struct DerRefusal {
  const char* check = nullptr;
  unsigned line = 0;
};

// Reads r and s (words, least significant first) out of a DER ECDSA
// signature, a SEQUENCE of two INTEGERs of at most 33 bytes each, as
// EVP_DigestSignFinal gives it: true; or false with the failed check in *why
// (when not null) and r and s untouched. For callers that get signatures
// from elsewhere (a token, a file) and must not abort on a bad one.
bool read_der_signature(const uint8_t* sig, size_t sig_len, uint32_t* r, uint32_t* s,
                        DerRefusal* why);

// r and s as the DER SEQUENCE of two minimal INTEGERs that OpenSSL verifies;
// returns its length.
size_t write_der_signature(const p256_int& r, const p256_int& s, uint8_t out[kDerMax]);

// r and s out of r || s.
void split_raw_signature(const uint8_t raw[kRawSignatureSize], p256_int* r, p256_int* s);

}  // namespace p256
