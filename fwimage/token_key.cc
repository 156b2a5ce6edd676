/*
 * Reads public keys and opens signers for keys named by pkcs11: URIs, reporting each failure with
 * the URI masked; a public read uses a Provider of its own, while the signers of one TokenSigners
 * share its member.
 */
#include "fwimage/token_key.h"

namespace fwimage {

namespace {

void complain_for(const Command& cmd, const std::string& subject, const std::string& uri,
                  const std::string& why) {
  if (subject.empty()) {
    complain(cmd, "%s: %s", shown_key(uri).c_str(), why.c_str());
  } else {
    complain(cmd, "%s: %s: %s", subject.c_str(), shown_key(uri).c_str(), why.c_str());
  }
}

}  // namespace

std::string shown_key(const std::string& arg) {
  return is_token_key(arg) ? pkcs11::shown_uri(arg) : arg;
}

bool token_public_key(const Command& cmd, const std::string& subject, const std::string& uri,
                      ossl::Pkey& out) {
  pkcs11::Provider provider;
  pkcs11::Failure why;
  out = provider.public_key(uri, &why);
  if (!out) complain_for(cmd, subject, uri, why.text);
  return out != nullptr;
}

Signer* TokenSigners::open(const Command& cmd, const char* option, const std::string& uri,
                           SignatureKind kind) {
  pkcs11::Failure why;
  std::unique_ptr<pkcs11::TokenSigner> signer = provider_.open_signer(uri, &why);
  if (!signer) {
    complain_for(cmd, option, uri, why.text);
    return nullptr;
  }
  if (signer->kind() != kind) {
    complain_for(cmd, option, uri,
                 kind == SignatureKind::kEcdsaP256 ? "not a P-256 key" : "not an RSA key");
    return nullptr;
  }
  // The vector holds pointers, so its growth moves no signer and the returned pointer stays valid
  // as long as this TokenSigners. A signer of the wrong kind was destroyed on the return above.
  return signers_.emplace_back(std::move(signer)).get();
}

}  // namespace fwimage
