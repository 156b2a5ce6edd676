#pragma once

// PEM key files, each read once: a private key of any type (an encrypted one
// with the pass phrase given by the caller or asked once at the controlling
// terminal, never on standard input) or, failing that, a public key
// (SubjectPublicKeyInfo). A private RSA key whose parts do not fit together
// is refused here, where OpenSSL's own checks can tell.

#include <openssl/evp.h>

#include <string>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/passphrase.h"
#include "imagelib/crypto/tty_prompt.h"

enum class KeyLoad {
  kPrivate,
  kPublic,
  kCannotOpen,
  kCannotRead,
  kTooLarge,  // more bytes than any key file holds
  kNoKey,     // no PEM key that OpenSSL reads
  kNoPassphrase,
  kWrongPassphrase,
  kInconsistent,  // an RSA private key that fails OpenSSL's key checks
};

struct PemKey {
  ossl::Pkey key;  // set for kPrivate and kPublic only
  KeyLoad status = KeyLoad::kNoKey;
  tty::LineRead prompt = tty::LineRead::kRead;  // why there was no pass phrase
  int error = 0;                                // errno of kCannotOpen and kCannotRead
};

// Reads the key file open at fd. Without a pass phrase given, an encrypted
// key asks "Passphrase for NAME: " at the terminal, once.
PemKey read_pem_key(int fd, const std::string& name, const Passphrase* given = nullptr);
// Opens path and reads it as read_pem_key does.
PemKey load_pem_key_file(const std::string& path, const Passphrase* given = nullptr);

// Why nothing was loaded, as a phrase for a message ("wrong passphrase", ...).
const char* key_load_text(const PemKey& loaded);

// True when OpenSSL's private and pairwise checks pass for the private key.
bool key_parts_fit(const EVP_PKEY* key);
