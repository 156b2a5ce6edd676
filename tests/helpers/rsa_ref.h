#pragma once

// Independent checks for the RSA tests: key numbers from the openssl command,
// Montgomery arithmetic in Python (rsa_ref.py), digests by sha256sum,
// signatures verified by `openssl dgst`.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/publickey.h"
#include "tests/support/test_util.h"

namespace rsa_ref {

inline std::string key_file(const std::string& name) { return FIXTURES_DIR "/keys/" + name; }

// A key of the fixtures, loaded without showing what loading prints.
inline std::unique_ptr<PublicKey> quiet_key(const std::string& name) {
  testing::internal::CaptureStderr();
  auto key = std::make_unique<PublicKey>(key_file(name));
  testing::internal::GetCapturedStderr();
  return key;
}

inline std::string text_of(const test::Bytes& b) { return std::string(b.begin(), b.end()); }

// The modulus of a public-key PEM as lower-case hex, read by the openssl command.
inline std::string modulus_hex(const std::string& pub_pem) {
  std::string out = text_of(test::run_capture("openssl rsa -pubin -noout -modulus -in " + pub_pem));
  const size_t eq = out.find('=');
  std::string hex;
  for (size_t i = eq + 1; eq != std::string::npos && i < out.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(out[i]))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
  }
  return hex;
}

// The output of rsa_ref.py for the arguments.
inline std::string py(const std::string& args) {
  return text_of(test::run_capture("python3 " SOURCE_DIR "/tests/helpers/rsa_ref.py " + args));
}

inline std::string bn_hex(const BIGNUM* v) {
  char* raw = BN_bn2hex(v);
  std::string s = raw ? raw : "";
  OPENSSL_free(raw);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  s.erase(0, s.find_first_not_of('0'));  // as Python's "%x" writes it
  return s.empty() ? "0" : s;
}

// The plain signature s behind a value v = s x 2^3072 mod n, as n's length in bytes.
inline test::Bytes unmont(const std::string& pub_pem, const std::string& value_hex) {
  return test::unhex(py("unmont " + modulus_hex(pub_pem) + " " + value_hex));
}

// The SHA-256 digest of data, as sha256sum computes it.
inline test::Bytes sha256sum(const test::Bytes& data) {
  test::TempDir dir;
  test::write_file(dir.file("in"), data);
  const test::Bytes out = test::run_capture("sha256sum " + dir.file("in"));
  return test::unhex(std::string(out.begin(), out.begin() + 64));
}

// True when `openssl dgst -sha256 -verify` accepts sig over data.
inline bool openssl_verifies(const std::string& pub_pem, const test::Bytes& data,
                             const test::Bytes& sig) {
  test::TempDir dir;
  test::write_file(dir.file("data"), data);
  test::write_file(dir.file("sig"), sig);
  const std::string cmd = "openssl dgst -sha256 -verify " + pub_pem + " -signature " +
                          dir.file("sig") + " " + dir.file("data") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// An RSA public key of the modulus and exponent given in hex; null when
// OpenSSL will not make it.
inline ossl::Pkey public_key(const std::string& n_hex, const std::string& e_hex) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BN_hex2bn(&n, n_hex.c_str());
  BN_hex2bn(&e, e_hex.c_str());
  const ossl::Ptr<BIGNUM, BN_free> n_held(n), e_held(e);
  const ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), "n", n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), "e", e) != 1) {
    return nullptr;
  }
  const ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  const ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return ossl::Pkey(made);
}

}  // namespace rsa_ref
