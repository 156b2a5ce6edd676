#pragma once

// The tokens the PKCS#11 tests sign with, made once per test program in a
// SoftHSM of its own. Token "fw" holds, by id:
//   01 rsa2048    generated on the token
//   02 rsa3072    imported: the fixture rsa3072.pem
//   03 p256       generated on the token
//   04, 05 twin   two RSA keys of the same label (rsa2048.pem, rsa2048_e3.pem)
//   06 rsa4096    imported, too long for a signed header
//   07 p384       imported, on another curve
//   08 certified  rsa2048.pem without a public key object, with a certificate
//   09 always     P-256 generated with CKA_ALWAYS_AUTHENTICATE
// Token "spare" holds p256_a.pem as "p256" (id 01), so that a URI without a
// token matches two.

#include <string>

#include "tests/helpers/softhsm.h"

namespace test_tokens {

inline std::string key_fixture(const std::string& name) {
  return std::string(FIXTURES_DIR) + "/keys/" + name;
}

struct Tokens {
  softhsm::Sandbox hsm;
  bool ready = false;

  Tokens() {
    ready = hsm.ok() && hsm.init_token("fw") && hsm.init_token("spare") &&
            hsm.generate("fw", "rsa:2048", "rsa2048", "01") &&
            hsm.import_key("fw", key_fixture("rsa3072.pem"), "rsa3072", "02") &&
            hsm.generate("fw", "EC:prime256v1", "p256", "03") &&
            hsm.import_key("fw", key_fixture("rsa2048.pem"), "twin", "04") &&
            hsm.import_key("fw", key_fixture("rsa2048_e3.pem"), "twin", "05") &&
            hsm.import_key("fw", key_fixture("rsa4096.pem"), "rsa4096", "06") &&
            hsm.import_key("fw", key_fixture("p384.pem"), "p384", "07") &&
            hsm.import_key("fw", key_fixture("rsa2048.pem"), "certified", "08", false) &&
            hsm.store_certificate("fw", key_fixture("rsa2048.pem"), "certified", "08") &&
            hsm.generate("fw", "EC:prime256v1", "always", "09", "--always-auth") &&
            hsm.import_key("spare", key_fixture("p256_a.pem"), "p256", "01");
  }
};

// Made on first use, kept for the program's life.
inline const Tokens& tokens() {
  static const Tokens t;
  return t;
}

}  // namespace test_tokens
