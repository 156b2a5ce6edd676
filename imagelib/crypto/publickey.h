#pragma once

// The RSA signing key, loaded from a PEM file with a private key (signs in
// software) or only a public key (its Signer signs: the ravlet, a token). Also hands out the
// numbers firmware needs to verify RSA in Montgomery form, as words or as C
// source on standard output.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/signer.h"

// Splits value into count 32-bit words, least significant first; upper words
// beyond the number are 0, bits beyond count x 32 are dropped. A null value
// gives count zero words.
void to_words(uint32_t* out, size_t count, const BIGNUM* value);

// Why an RSA modulus cannot carry the signatures this library makes: they
// travel in Montgomery form for R = 2^3072, as the 96 words a signed header
// holds, which takes an odd modulus of at most 3072 bits.
enum class ModulusRefusal {
  kFits,
  kNoModulus,  // none to read: no RSA key
  kEven,       // no Montgomery constant; no RSA key has an even modulus
  kTooLong,    // more than 3072 bits
};
// The refusal for key's modulus, or kFits; an even modulus is named before a
// long one.
ModulusRefusal rsa_modulus_refusal(const EVP_PKEY* key);

// Every operation on an object that holds no RSA key (see ok()) prints
// "PublicKey: no RSA key" and returns its failure value: 0, -1, or nothing
// printed.
class PublicKey {
 public:
  // Never fatal: an unreadable file prints one line and leaves ok() false.
  // An encrypted key asks for its pass phrase at the terminal (key_file.h);
  // a private RSA key whose parts do not fit together is refused. remote
  // signs for a public-only key (see sign()); it must outlive the key.
  explicit PublicKey(const std::string& path, Signer* remote = nullptr);
  // A key the caller loaded (with read_pem_key, which makes the same checks);
  // it signs in software when it holds the private exponent, else as a
  // public-only key of a file.
  explicit PublicKey(ossl::Pkey key, Signer* remote = nullptr);
  // The public key of a signer that holds the private half (a PKCS#11
  // token): the signer signs, whatever the modulus's size. It must outlive
  // the key.
  explicit PublicKey(Signer& signer);
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  bool ok() const;
  unsigned nwords() const;
  unsigned long public_exponent() const;
  // -n^-1 mod 2^bits; 0 when there is none (an even modulus, which no RSA key has).
  // n0inv is its 32-bit case and print_n0inv256 its 256-bit one; public API
  // for firmware whose Montgomery arithmetic works in words of another size.
  void negative_inverse(unsigned bits, BIGNUM* out) const;
  uint32_t n0inv() const;
  // rsa_modulus_refusal of the key held (kNoModulus when !ok()); prints nothing.
  ModulusRefusal modulus_refusal() const;
  void modulus_words(uint32_t* out, size_t count) const;

  // Style 2 ends with the public exponent as one more uint32_t; for an
  // exponent of more than 32 bits it prints one line on stderr and nothing else.
  void print_number(const char* name, size_t count, const BIGNUM* value, int style) const;
  // print_number of the len bytes read as one big-endian number. Public API
  // with no caller in the programs: for a tool that prints a value it holds
  // as bytes (a signature made earlier, a digest) in the same C forms as the
  // key's own numbers.
  void print_bytes(const char* name, size_t count, const uint8_t* bytes, unsigned len,
                   int style) const;
  void print_modulus(const char* name, int style) const;
  void print_rr(const char* name) const;
  void print_n0inv256(const char* name) const;

  // OAEP (SHA-1, MGF1 SHA-1, empty label); out holds the modulus length. Byte count or -1.
  // Public API that signing does not use: for wrapping a small secret (a
  // symmetric key) to the holder of this key, and unwrapping it with the
  // private key (decrypt needs one).
  int encrypt(const uint8_t* in, unsigned len, uint8_t* out) const;
  int decrypt(const uint8_t* in, unsigned len, uint8_t* out) const;
  // x^d mod n of the bytes read as one big-endian number x, no padding; on
  // success *out receives a new big number. 1 or 0. Public API that signing
  // does not use: for test vectors of the raw operation a boot ROM checks,
  // or a padding of the caller's own; never to sign unpadded data.
  int sign_raw(const uint8_t* in, unsigned len, BIGNUM** out) const;
  // Signs SHA-256(data); on success *sig receives a new number s x 2^3072 mod n
  // (the old value stays the caller's). 1 on success; on failure *sig is untouched.
  // A public-only key with a modulus of 253-256 bytes has its remote signer
  // sign (its result is returned; -1 when the key was given none); one of any other size takes
  // *sig, which must not be longer than the modulus, as a signature made earlier and only converts
  // it. A key made around its signer always has that signer sign.
  int sign(const uint8_t* data, size_t len, BIGNUM** sig);
  // The key with its private half, for a holder to store (store_in_ravlet);
  // null for a public-only key, and with one line when there is no key.
  const EVP_PKEY* private_key() const;
  // True when sign has the remote signer sign: a signer's own key, or a
  // public-only key of 253 to 256 bytes, the size the ravlet holds.
  bool signs_remotely() const;

 private:
  // Holds key and reads its numbers.
  void adopt(ossl::Pkey key, bool is_private);
  // ok(), or one line saying why not.
  bool usable() const;
  unsigned modulus_nwords() const;
  // out = -n^-1 mod 2^bits; false when it does not exist.
  bool inverse(unsigned bits, BIGNUM* out) const;
  int oaep(bool encrypting, const uint8_t* in, unsigned len, uint8_t* out) const;

  ossl::Pkey pkey_;
  ossl::SecureBignum n_;
  ossl::SecureBignum e_;
  ossl::SecureBignum d_;
  bool public_only_ = true;
  Signer* remote_ = nullptr;
  bool signer_holds_key_ = false;  // remote_ signs, whatever the modulus's size
};
