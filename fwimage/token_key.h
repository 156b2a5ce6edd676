#pragma once

// Key arguments that are pkcs11: URIs rather than key files: the signers of
// one run (one login per token, however many keys), and public keys read
// from a token. Failures are one line naming the option and the URI, whose
// pin-value is never shown.

#include <memory>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/signer.h"
#include "imagelib/pkcs11/pkcs11.h"

namespace fwimage {

// True for a key argument that names a key on a token.
inline bool is_token_key(const std::string& arg) { return pkcs11::is_uri(arg); }

// A key argument as messages show it: a URI with its pin-value masked.
std::string shown_key(const std::string& arg);

// The public half of the key a URI names, without a login; false after a
// complaint naming subject (the option, or nothing).
bool token_public_key(const Command& cmd, const std::string& subject, const std::string& uri,
                      ossl::Pkey& out);

class TokenSigners {
 public:
  // The signer for the private key a URI names, which must make signatures
  // of the kind the option takes; null after a complaint.
  Signer* open(const Command& cmd, const char* option, const std::string& uri, SignatureKind kind);

 private:
  pkcs11::Provider provider_;
  std::vector<std::unique_ptr<pkcs11::TokenSigner>> signers_;
};

}  // namespace fwimage
