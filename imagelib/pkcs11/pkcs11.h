#pragma once

// Signing keys on PKCS#11 tokens (hardware security modules, smart cards,
// SoftHSM), through p11-kit. A key is named by an RFC 7512 pkcs11: URI; the
// token is looked for on the modules registered with p11-kit, or on the one
// module the URI names with module-path or module-name. The public half is
// read from the token and checked as a key file's would be (RSA of at most
// 3072 bits with an odd modulus, or ECDSA on P-256), and every signature the
// token returns is checked against it before it is handed out.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/signer.h"

namespace pkcs11 {

// True for a key argument that names a key on a token rather than a file.
bool is_uri(std::string_view arg);

// The URI as messages show it: the value of every pin-value replaced by ***.
std::string shown_uri(std::string_view uri);

enum class Refusal {
  kNone,
  kBadUri,         // no pkcs11: URI, or one with an attribute p11-kit does not know
  kModule,         // a module that cannot be loaded or initialized
  kNoToken,        // no token matches
  kSeveralTokens,  // more than one token matches (they are listed)
  kNoKey,          // no key matches
  kSeveralKeys,    // more than one key matches (they are listed)
  kNoPublicKey,    // the key's public half is not on the token
  kUnfitKey,       // not RSA of at most 3072 bits with an odd modulus, nor P-256, or may not sign
  kNoPin,          // no PIN in the URI and no terminal to ask on
  kPinSource,      // the pin-source file cannot be read or holds no PIN
  kPinRefused,     // the token refused the PIN: incorrect, locked, expired
  kToken,          // any other call the token failed
};

// Why a step failed: its kind and one line to show (no newline, never a PIN).
struct Failure {
  Refusal reason = Refusal::kNone;
  std::string text;
};

struct Session;
struct HeldPin;

// A private key on a token behind the Signer interface. Its session stays
// logged in for the signer's life, so that many signatures need one login.
class TokenSigner : public Signer {
 public:
  ~TokenSigner() override;
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // 1, or 0 when the token refused or gave a signature that does not check
  // out, or -1 when the token is gone or key is not this signer's; each
  // failure prints one line on stderr.
  int sign_digest(const uint8_t digest[32], const EVP_PKEY* key,
                  std::vector<uint8_t>& sig) override;
  // The same for SHA-256(data); with CKM_SHA256_RSA_PKCS the token hashes.
  int sign_data(const uint8_t* data, size_t len, std::vector<uint8_t>& sig) override;
  const EVP_PKEY* public_key() const override { return public_.get(); }
  SignatureKind kind() const override { return kind_; }
  // CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS (over the DigestInfo) or CKM_ECDSA.
  const char* mechanism() const;

 private:
  friend class Provider;
  TokenSigner();
  int sign_input(unsigned long mechanism, const uint8_t* input, size_t len,
                 const uint8_t digest[32], std::vector<uint8_t>& sig);
  bool context_login();

  Session* session_ = nullptr;
  unsigned long object_ = 0;
  ossl::Pkey public_;
  SignatureKind kind_ = SignatureKind::kRsaPkcs1Sha256;
  bool sha256_rsa_ = false;                       // the token offers CKM_SHA256_RSA_PKCS
  bool raw_rsa_ = false;                          // and CKM_RSA_PKCS
  std::unique_ptr<HeldPin> always_authenticate_;  // the PIN again for each signature
  std::string name_;                              // token and key, for messages
};

// A key (a public key object, or a certificate) as the listing shows it.
struct KeyListing {
  std::string label;
  std::string id_hex;  // lower-case hex, empty without an id
  std::string type;    // "RSA 2048 bits", "EC P-256", "EC (curve 06...)", ...
  bool certificate = false;
  std::string uri;  // to copy: token attributes, id and label
};

struct TokenListing {
  std::string label, manufacturer, model, serial;
  std::string module;  // the module's file
  std::string uri;
  std::vector<KeyListing> keys;
};

// One process's work with tokens: modules loaded on first use and finalized
// with the object, one session per token and one login per token, however
// many keys and signatures. Signers must not outlive it.
class Provider {
 public:
  Provider();
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The private key the URI names, for signing: logs in to its token (the
  // PIN from pin-value, from the pin-source file, or asked on the terminal),
  // finds exactly one private key, reads its public half from the token and
  // checks both. Null, with why, when it cannot.
  std::unique_ptr<TokenSigner> open_signer(const std::string& uri, Failure* why);

  // The public half of the key the URI names (a public key object, or else a
  // certificate), checked; no login. Null, with why, when there is none.
  ossl::Pkey public_key(const std::string& uri, Failure* why);

  // The tokens the URI matches ("pkcs11:" for every one) with their keys.
  bool list(const std::string& uri, std::vector<TokenListing>& out, Failure* why);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pkcs11
