// Keys on PKCS#11 tokens (SoftHSM in a directory of the test's own, and a
// module of the tests' own that wraps it and fails on demand): signatures
// the openssl command verifies, images signed byte for byte as with the PEM
// file, one login for many signatures, each refusal with its reason, and
// every failure of the token ending in a failure, never in a signature.

#include "imagelib/pkcs11/pkcs11.h"

// Has to stand before p11-kit.h, which declares its unstable interface only when this is defined;
// RegisteredModules needs p11_kit_override_system_files from it.
#define P11_KIT_FUTURE_UNSTABLE_API 1
#include <gtest/gtest.h>
#include <p11-kit/p11-kit.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/crypto/software_signer.h"
#include "imagelib/image/image.h"
#include "tests/helpers/openssl_check.h"
#include "tests/helpers/random_bytes.h"
#include "tests/helpers/test_tokens.h"
#include "tests/support/test_util.h"

namespace {

using pkcs11::Failure;
using pkcs11::Refusal;
using test::Bytes;
using test_tokens::key_fixture;

// The URI of a key on the test tokens, through SoftHSM or the faulty module.
std::string key_uri(const std::string& object, const std::string& query = "pin-value=246810",
                    const std::string& token = "fw", const std::string& module = softhsm::kModule) {
  // The arguments change places here: softhsm::uri wants the token first. The object text goes in
  // as given, so a caller can append further attributes to it, as the "rsa2048;type=public" case
  // does.
  return softhsm::uri(token, object, query, module);
}

// The same key on the same token, reached through the wrapping module, so that its log and its
// faults apply. Keys opened with key_uri and its default module leave no trace in calls().
std::string faulty_uri(const std::string& object) {
  return key_uri(object, "pin-value=246810", "fw", FAULTY_P11_MODULE);
}

// Tests steer the faulty module through the process environment, which it reads at every call: a
// fault set in the middle of a test works from the next call on, without reopening anything.
class Pkcs11 : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against tokens that
    // were not made.
    ASSERT_TRUE(test_tokens::tokens().ready) << "cannot make the SoftHSM tokens";
    setenv("FAULTY_P11_LOG", log_.path().c_str(), 1);
  }
  // The environment outlives the fixture object; a fault left set would reach whichever test runs
  // next in this process.
  void TearDown() override {
    unsetenv("FAULTY_P11_FAULT");
    unsetenv("FAULTY_P11_LOG");
  }

  // The lines the faulty module logged (logins and signatures).
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    // The module creates the log with its first line, so a log that is not there means no calls.
    // Tests that count calls per round delete the file first, since the module only appends.
    std::string text = exists() ? test::read_text(log_.path()) : "";
    // Each round takes the text up to the first newline and then erases it together with that
    // newline: "C_Login user\nC_Sign\n" gives two entries. Text after the last newline would be
    // dropped, but the module ends each line with one.
    for (size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
      lines.push_back(text.substr(0, at));
    }
    return lines;
  }
  bool exists() const { return std::filesystem::exists(log_.path()); }

  test::TempFile log_{""};
};

// The attribute name is matched after percent-decoding and without regard to case, in the path as
// well as in the query: PIN-Value and pin%2dvalue are both masked. Only the name counts, so a
// token called "pin-value=x" stays readable, and a broken escape such as pin%2 passes through
// unchanged.
TEST(Pkcs11Uri, PinValueIsNeverShown) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"pkcs11:token=fw?pin-value=246810", "pkcs11:token=fw?pin-value=***"},
      {"pkcs11:token=fw?pin-value=1%202&module-path=/m.so",
       "pkcs11:token=fw?pin-value=***&module-path=/m.so"},
      {"pkcs11:token=fw?module-name=x&pin-value=", "pkcs11:token=fw?module-name=x&pin-value=***"},
      {"pkcs11:pin-value=1;token=fw?pin-value=2", "pkcs11:pin-value=***;token=fw?pin-value=***"},
      {"pkcs11:token=fw?pin-source=/run/pin", "pkcs11:token=fw?pin-source=/run/pin"},
      {"pkcs11:token=fw?PIN-Value=1&pin%2dvalue=2&pin%2",
       "pkcs11:token=fw?PIN-Value=***&pin%2dvalue=***&pin%2"},
      {"pkcs11:token=pin-value=x", "pkcs11:token=pin-value=x"},
      {"pkcs11:", "pkcs11:"},
  };
  for (const auto& c : cases) EXPECT_EQ(pkcs11::shown_uri(c.uri), c.shown) << c.uri;
  EXPECT_TRUE(pkcs11::is_uri("pkcs11:"));
  // The scheme needs its colon and must start the string; otherwise the argument is not taken for
  // a URI, even if "pkcs11:" occurs inside a path.
  EXPECT_FALSE(pkcs11::is_uri("pkcs11"));
  EXPECT_FALSE(pkcs11::is_uri("keys/pkcs11:x.pem"));
}

struct RefusalCase {
  const char* name;
  std::string uri;
  Refusal reason;
  std::string text;  // the whole line, or its start when it ends in "..."
};

// Some cases also fix the order of the checks. The unknown token comes with a PIN that is never
// tried, and "PIN twice" names a PIN file that does not exist, yet the complaint is about giving
// both and not about the file.
TEST_F(Pkcs11, RefusalsNameTheirReason) {
  const std::string pin_file = test_tokens::tokens().hsm.file("no-such-pin");
  const RefusalCase cases[] = {
      {"another scheme", "pkcs12:token=fw", Refusal::kBadUri,
       "not a PKCS#11 URI: URI scheme must be 'pkcs11:'"},
      {"misspelt attribute", "pkcs11:objet=rsa2048", Refusal::kBadUri,
       "the URI has an attribute p11-kit does not know"},
      {"public key named", key_uri("rsa2048;type=public"), Refusal::kBadUri,
       "its type names no private key: sign with type=private or none"},
      {"module not there", key_uri("rsa2048", "pin-value=1", "fw", "/nonexistent/libnone.so"),
       Refusal::kModule, "cannot load the PKCS#11 module '/nonexistent/libnone.so': ..."},
      {"module not a module", key_uri("rsa2048", "pin-value=1", "fw", key_fixture("rsa2048.pem")),
       Refusal::kModule,
       "cannot load the PKCS#11 module '" + key_fixture("rsa2048.pem") + "': ..."},
      {"no such token", key_uri("rsa2048", "pin-value=1", "none"), Refusal::kNoToken,
       "no token matches"},
      {"two tokens", "pkcs11:object=p256?module-path=" + std::string(softhsm::kModule),
       Refusal::kSeveralTokens, "2 tokens match: pkcs11:..."},
      {"no such key", key_uri("none"), Refusal::kNoKey, "no private key matches on token 'fw'"},
      {"two keys", key_uri("twin"), Refusal::kSeveralKeys,
       "2 private keys match on token 'fw': pkcs11:..."},
      {"RSA-4096", key_uri("rsa4096"), Refusal::kUnfitKey,
       "RSA key of 4096 bits: more than 3072 bits do not fit the header"},
      {"P-384", key_uri("p384"), Refusal::kUnfitKey, "EC key not on P-256 (secp384r1)"},
      {"wrong PIN", key_uri("rsa2048", "pin-value=111111"), Refusal::kPinRefused,
       "token 'fw' refused the PIN: CKR_PIN_INCORRECT"},
      {"PIN file missing", key_uri("rsa2048", "pin-source=" + pin_file), Refusal::kPinSource,
       "cannot read the PIN from '" + pin_file + "': No such file or directory"},
      {"PIN source of another scheme", key_uri("rsa2048", "pin-source=http://host/pin"),
       Refusal::kPinSource, "pin-source 'http://host/pin' is neither a file name nor a file: URI"},
      {"PIN twice", key_uri("rsa2048", "pin-value=246810&pin-source=" + pin_file),
       Refusal::kPinSource, "give pin-value or pin-source, not both"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A provider of its own for each case, so that no login or module from an earlier case can
    // decide the outcome.
    pkcs11::Provider provider;
    Failure why;
    EXPECT_EQ(provider.open_signer(c.uri, &why), nullptr);
    EXPECT_EQ(why.reason, c.reason);
    // The loader's own message and the listed URIs vary from system to system, so these texts are
    // compared only up to the dots. rfind with position 0 is a prefix test: it gives 0 when the
    // text starts that way and npos otherwise.
    if (c.text.size() > 3 && c.text.substr(c.text.size() - 3) == "...") {
      EXPECT_EQ(why.text.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << why.text;
    } else {
      EXPECT_EQ(why.text, c.text);
    }
  }
}

// Several matches are listed with URIs that tell them apart.
TEST_F(Pkcs11, SeveralMatchesAreListed) {
  pkcs11::Provider provider;
  Failure why;
  ASSERT_EQ(provider.open_signer(key_uri("twin"), &why), nullptr);
  // The twins share label and token, so only the id, 04 or 05, can tell a user which one to name.
  EXPECT_NE(why.text.find("token=fw;id=%04;object=twin?module-path="), std::string::npos)
      << why.text;
  EXPECT_NE(why.text.find("token=fw;id=%05;object=twin?module-path="), std::string::npos)
      << why.text;
  // No PIN is given: the choice between the tokens has to fail before a login is needed.
  ASSERT_EQ(
      provider.open_signer("pkcs11:object=p256?module-path=" + std::string(softhsm::kModule), &why),
      nullptr);
  EXPECT_NE(why.text.find(";token=fw?"), std::string::npos) << why.text;
  EXPECT_NE(why.text.find(";token=spare?"), std::string::npos) << why.text;
}

TEST_F(Pkcs11, LockedPinIsTheTokensAnswer) {
  // The faulty module gives this answer itself and does not pass the login on, so the real token
  // is not locked for the tests that follow.
  setenv("FAULTY_P11_FAULT", "pin-locked", 1);
  pkcs11::Provider provider;
  Failure why;
  EXPECT_EQ(provider.open_signer(faulty_uri("rsa2048"), &why), nullptr);
  EXPECT_EQ(why.reason, Refusal::kPinRefused);
  EXPECT_EQ(why.text, "token 'fw' refused the PIN: CKR_PIN_LOCKED");
}

TEST_F(Pkcs11, PinFromAFile) {
  // The four files hold the same digits and differ only in how they end. With "\r\n" the carriage
  // return stays in the PIN, with two newlines one of them does; either way the token gets seven
  // bytes instead of six and refuses them.
  const softhsm::Sandbox& hsm = test_tokens::tokens().hsm;
  test::write_file(hsm.file("pin-nl"), std::string("246810\n"));
  test::write_file(hsm.file("pin"), std::string("246810"));
  test::write_file(hsm.file("pin-crlf"), std::string("246810\r\n"));
  test::write_file(hsm.file("pin-two-nl"), std::string("246810\n\n"));
  const struct {
    std::string source;
    bool logs_in;
  } cases[] = {
      {hsm.file("pin-nl"), true},
      {hsm.file("pin"), true},
      {"file://" + hsm.file("pin-nl"), true},
      {"file://localhost" + hsm.file("pin-nl"), true},
      {"file:" + hsm.file("pin-nl"), true},
      // Only the final newline is dropped.
      {hsm.file("pin-crlf"), false},
      {hsm.file("pin-two-nl"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    pkcs11::Provider provider;
    Failure why;
    const bool opened =
        provider.open_signer(key_uri("rsa2048", "pin-source=" + c.source), &why) != nullptr;
    EXPECT_EQ(opened, c.logs_in) << why.text;
    if (!c.logs_in) {
      // The file itself was readable, so the refusal must come from the token as kPinRefused and
      // not as kPinSource.
      EXPECT_EQ(why.reason, Refusal::kPinRefused);
    }
  }
}

// PKCS#1 v1.5 is deterministic: the key imported into the token signs an
// image byte for byte as its PEM file does, with the token hashing
// (CKM_SHA256_RSA_PKCS) or padding the DigestInfo (CKM_RSA_PKCS); three
// images take one login.
Bytes image_signed_by(PublicKey& key, unsigned seed) {
  auto img = std::make_unique<Image>();
  // The seed settles every input: the body comes from seed, the fuses from seed + 1, the info
  // block from seed + 2. Two calls with the same seed therefore differ only in the key, which is
  // what makes a comparison byte for byte possible.
  const Bytes body = test::random_bytes(0x4000, seed);
  memcpy(img->mem, body.data(), body.size());
  img->base = 0;
  img->high = static_cast<int32_t>(body.size());
  SignedHeader templ;
  memcpy(&templ, body.data(), sizeof templ);
  const Bytes fuses = test::random_bytes(512, seed + 1), info = test::random_bytes(512, seed + 2);
  // An empty result stands for a failed signature; FailingTokenSignsNoImage relies on it.
  if (!img->sign_rsa(key, templ, fuses.data(), info.data(), "")) return {};
  // high is read again after signing, so the returned bytes run to whatever end sign_rsa left.
  return Bytes(img->mem, img->mem + img->high);
}

TEST_F(Pkcs11, ImportedKeySignsAsItsPemFile) {
  PublicKey file(key_fixture("rsa3072.pem"));
  for (const char* fault : {"", "no-sha256-rsa"}) {
    SCOPED_TRACE(fault);
    // With no-sha256-rsa the module leaves CKM_SHA256_RSA_PKCS out of its mechanism list and
    // refuses it in C_SignInit, so the signer has to fall back on CKM_RSA_PKCS.
    setenv("FAULTY_P11_FAULT", fault, 1);
    std::filesystem::remove(log_.path());
    pkcs11::Provider provider;
    Failure why;
    const auto signer = provider.open_signer(faulty_uri("rsa3072"), &why);
    ASSERT_NE(signer, nullptr) << why.text;
    EXPECT_STREQ(signer->mechanism(), *fault ? "CKM_RSA_PKCS" : "CKM_SHA256_RSA_PKCS");
    // Built on a reference to the signer, which is declared earlier and so is destroyed later.
    PublicKey token(*signer);
    for (unsigned seed : {1u, 2u, 3u}) {
      const Bytes by_token = image_signed_by(token, seed);
      ASSERT_FALSE(by_token.empty());
      EXPECT_EQ(by_token, image_signed_by(file, seed));
    }
    // The log shows mechanism numbers from the PKCS#11 standard: 0x1 is CKM_RSA_PKCS and 0x40 is
    // CKM_SHA256_RSA_PKCS.
    const char* init = *fault ? "C_SignInit 0x1" : "C_SignInit 0x40";
    // One login, then one C_SignInit and one C_Sign for each of the three images. A C_Sign call
    // that only asks for the length, with a null buffer, would not show up, since the module logs
    // after that check.
    EXPECT_EQ(calls(), (std::vector<std::string>{"C_Login user", init, "C_Sign", init, "C_Sign",
                                                 init, "C_Sign"}));
  }
}

// Keys generated on the token: signatures the openssl command verifies with
// the public key the token exports.
TEST_F(Pkcs11, GeneratedKeysSignWhatOpensslVerifies) {
  const softhsm::Sandbox& hsm = test_tokens::tokens().hsm;
  const struct {
    const char* object;
    const char* id;
    SignatureKind kind;
  } cases[] = {{"rsa2048", "01", SignatureKind::kRsaPkcs1Sha256},
               {"p256", "03", SignatureKind::kEcdsaP256}};
  pkcs11::Provider provider;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    const std::string pub = hsm.file(std::string(c.object) + "_pub.pem");
    // The public key is exported by id while the signer is found by label, so the two columns of
    // the table must name the same key pair.
    ASSERT_TRUE(hsm.export_public("fw", c.id, pub));
    Failure why;
    const auto signer = provider.open_signer(key_uri(c.object), &why);
    ASSERT_NE(signer, nullptr) << why.text;
    EXPECT_EQ(signer->kind(), c.kind);
    const Bytes msg = test::random_bytes(1000, 7);
    std::vector<uint8_t> sig;
    ASSERT_EQ(signer->sign_data(msg.data(), msg.size(), sig), 1);
    test::TempDir dir;
    // The token's ECDSA signature is the bare pair r and s, but the openssl command expects DER;
    // an RSA signature goes in as it is.
    const Bytes der = c.kind == SignatureKind::kEcdsaP256 ? test::der_of_raw(sig, dir) : sig;
    EXPECT_TRUE(test::openssl_verifies(pub, msg, der, dir));
  }
}

TEST_F(Pkcs11, EcdsaKeyOnTheTokenSignsTheBody) {
  pkcs11::Provider provider;
  Failure why;
  const auto signer = provider.open_signer(key_uri("p256"), &why);
  ASSERT_NE(signer, nullptr) << why.text;
  ECDSA key(*signer);
  auto img = std::make_unique<Image>();
  const Bytes body = test::random_bytes(0x2000, 11);
  memcpy(img->mem, body.data(), body.size());
  img->base = 0;
  img->high = static_cast<int32_t>(body.size());
  // Starts zeroed; sign_ecdsa leaves r and s here, and the check below takes them from here.
  SignedHeader h{};
  ASSERT_TRUE(img->sign_ecdsa(key, h));
  key.verify_init();
  // The signature covers the body from the end of the header on, so the header's kSize bytes are
  // left out of the 0x2000 on checking too.
  key.verify_update(img->mem + signed_header::kSize, body.size() - signed_header::kSize);
  EXPECT_TRUE(key.verify(h.ecdsa_r, h.ecdsa_s));
}

// The public half without a login: a public key object, or the certificate
// of a key that has none; the same key the signer holds.
TEST_F(Pkcs11, PublicHalfNeedsNoLogin) {
  SoftwareSigner pem(key_fixture("rsa2048.pem"));
  for (const char* object : {"certified", "rsa3072"}) {
    SCOPED_TRACE(object);
    std::filesystem::remove(log_.path());
    pkcs11::Provider provider;
    Failure why;
    // The URI carries no PIN at all. The module logs a login before it answers, so even an attempt
    // that was refused would show in calls().
    const ossl::Pkey pub = provider.public_key(key_uri(object, "", "fw", FAULTY_P11_MODULE), &why);
    ASSERT_NE(pub, nullptr) << why.text;
    EXPECT_EQ(calls(), std::vector<std::string>{});
    const auto signer = provider.open_signer(faulty_uri(object), &why);
    ASSERT_NE(signer, nullptr) << why.text;
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), signer->public_key()), 1);
    // The certified key is the one from rsa2048.pem, so the key taken from the certificate can be
    // checked against a source outside the token.
    if (std::string(object) == "certified") {
      EXPECT_EQ(EVP_PKEY_eq(pub.get(), pem.public_key()), 1);
    }
  }
  pkcs11::Provider provider;
  Failure why;
  // Public lookups follow the rules for signing keys: an ambiguous name and a key on another curve
  // are refused here as well.
  EXPECT_EQ(provider.public_key(key_uri("twin", ""), &why), nullptr);
  EXPECT_EQ(why.reason, Refusal::kSeveralKeys);
  EXPECT_EQ(provider.public_key(key_uri("p384", ""), &why), nullptr);
  EXPECT_EQ(why.text, "EC key not on P-256 (secp384r1)");
}

TEST_F(Pkcs11, AlwaysAuthenticateLogsInForEverySignature) {
  pkcs11::Provider provider;
  Failure why;
  const auto signer = provider.open_signer(faulty_uri("always"), &why);
  ASSERT_NE(signer, nullptr) << why.text;
  // Any 32 bytes will do as a digest, as only the calls made for it are looked at.
  const uint8_t digest[32] = {1, 2, 3};
  std::vector<uint8_t> sig;
  EXPECT_EQ(signer->sign_digest(digest, nullptr, sig), 1);
  EXPECT_EQ(signer->sign_digest(digest, nullptr, sig), 1);
  // The key demands a context-specific login between C_SignInit and C_Sign, each time anew; the
  // user login happens once. 0x1041 is CKM_ECDSA.
  const std::vector<std::string> want = {"C_Login user", "C_SignInit 0x1041", "C_Login context",
                                         "C_Sign",       "C_SignInit 0x1041", "C_Login context",
                                         "C_Sign"};
  EXPECT_EQ(calls(), want);
}

// Each way the token can fail ends in a failure with one line, never in a
// signature: an error from C_Sign, a signature with one bit flipped or one
// byte short, a length beyond the buffer, the token removed after the first
// of two signatures.
TEST_F(Pkcs11, TokenFailuresNeverBecomeSignatures) {
  const struct {
    const char* fault;
    const char* object;
    // 1 means a signature was made, 0 that the token gave one which does not verify, and -1 that a
    // call to the token failed.
    int first;   // the first signature's result
    int second;  // the second's
    const char* line;
  } cases[] = {
      {"sign-error", "rsa2048", -1, -1,
       "pkcs11: key 'rsa2048' on token 'fw': C_Sign: CKR_DEVICE_ERROR\n"},
      {"sign-error", "p256", -1, -1,
       "pkcs11: key 'p256' on token 'fw': C_Sign: CKR_DEVICE_ERROR\n"},
      {"flip-bit", "rsa2048", 0, 0,
       "pkcs11: key 'rsa2048' on token 'fw': the token's signature does not verify with its public "
       "key\n"},
      {"flip-bit", "p256", 0, 0,
       "pkcs11: key 'p256' on token 'fw': the token's signature does not verify with its public "
       "key\n"},
      {"short-sig", "rsa2048", 0, 0,
       "pkcs11: key 'rsa2048' on token 'fw': the token's signature does not verify with its public "
       "key\n"},
      {"short-sig", "p256", 0, 0,
       "pkcs11: key 'p256' on token 'fw': the token's signature does not verify with its public "
       "key\n"},
      {"overlong", "rsa2048", 0, 0,
       "pkcs11: key 'rsa2048' on token 'fw': the token's signature does not verify with its public "
       "key\n"},
      {"removed-after=1", "rsa2048", 1, -1,
       "pkcs11: key 'rsa2048' on token 'fw': C_SignInit: CKR_DEVICE_REMOVED\n"},
      {"removed-after=1", "p256", 1, -1,
       "pkcs11: key 'p256' on token 'fw': C_SignInit: CKR_DEVICE_REMOVED\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.object);
    // The fault is already set while the signer is opened. That must still succeed, because these
    // faults act only on signing calls.
    setenv("FAULTY_P11_FAULT", c.fault, 1);
    // Has to be made inside the loop: the module counts signatures from 0 again at C_Initialize.
    // With removed-after=1 the first signature passes at count 0, and the second finds the count
    // at 1 and stops in C_SignInit.
    pkcs11::Provider provider;
    Failure why;
    const auto signer = provider.open_signer(faulty_uri(c.object), &why);
    ASSERT_NE(signer, nullptr) << why.text;
    const Bytes msg = test::random_bytes(96, 3);
    // Both signatures come from one signer, so the second also shows that a failure leaves no
    // half-finished operation behind: the same fault has to give the same result and the same line
    // again.
    for (const int want : {c.first, c.second}) {
      std::vector<uint8_t> sig;
      testing::internal::CaptureStderr();
      EXPECT_EQ(signer->sign_data(msg.data(), msg.size(), sig), want);
      const std::string err = testing::internal::GetCapturedStderr();
      // The output is filled on success only. An overlong answer, 356 bytes claimed for a 256-byte
      // RSA-2048 signature, must leave it empty too.
      EXPECT_EQ(sig.empty(), want != 1);
      if (want != 1) {
        EXPECT_EQ(err, c.line);
      }
    }
  }
}

// An RSA signature handed over without its leading zero byte is the same
// number: taken, as the same signature the PEM file makes.
TEST_F(Pkcs11, RsaSignatureWithoutItsLeadingZeroIsTaken) {
  SoftwareSigner pem(key_fixture("rsa3072.pem"));
  // PKCS#1 v1.5 is deterministic: find a message whose signature starts with 0.
  Bytes msg(8, 0);
  std::vector<uint8_t> want;
  // About one signature in 200 starts with a zero byte, so 10000 tries all but surely find one. On
  // the break, msg and want belong together and are used below.
  for (uint32_t i = 0; i < 10000; ++i) {
    memcpy(msg.data(), &i, sizeof i);
    ASSERT_EQ(pem.sign_data(msg.data(), msg.size(), want), 1);
    if (want[0] == 0) break;
  }
  // Catches a search that ran out, where the rest of the test would prove nothing.
  ASSERT_EQ(want[0], 0);
  setenv("FAULTY_P11_FAULT", "strip-zeros", 1);
  pkcs11::Provider provider;
  Failure why;
  const auto signer = provider.open_signer(faulty_uri("rsa3072"), &why);
  ASSERT_NE(signer, nullptr) << why.text;
  std::vector<uint8_t> sig;
  EXPECT_EQ(signer->sign_data(msg.data(), msg.size(), sig), 1);
  // The module strips the zero, leaving at most 383 of the 384 bytes; equality with the PEM file's
  // signature shows that the signer puts it back and returns the full length.
  EXPECT_EQ(sig, want);
}

// What sign_rsa makes of a failing token: false, and the template's
// signature left as it was.
TEST_F(Pkcs11, FailingTokenSignsNoImage) {
  setenv("FAULTY_P11_FAULT", "flip-bit", 1);
  pkcs11::Provider provider;
  Failure why;
  const auto signer = provider.open_signer(faulty_uri("rsa3072"), &why);
  ASSERT_NE(signer, nullptr) << why.text;
  PublicKey key(*signer);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(image_signed_by(key, 5).empty());
  // Two lines are expected: the signer's reason, then the result code of the failed signing, 0 for
  // a signature that does not verify.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pkcs11: key 'rsa3072' on token 'fw': the token's signature does not verify with its "
            "public key\nkey.sign: 0\n");
}

// The modules registered with p11-kit, in a child whose p11-kit reads a
// module directory of the test's own: SoftHSM, and the faulty module marked
// as a trust-policy module. Its tokens are the same ones again: only a URI
// that names it looks there. Of several tokens, the one that holds the key.
TEST_F(Pkcs11, RegisteredModules) {
  const softhsm::Sandbox& hsm = test_tokens::tokens().hsm;
  const std::string dir = hsm.file("modules");
  std::filesystem::create_directories(dir);
  test::write_file(dir + "/hsm.module", "module: " + std::string(softhsm::kModule) + "\n");
  test::write_file(dir + "/trusty.module",
                   "module: " + std::string(FAULTY_P11_MODULE) + "\ntrust-policy: yes\n");
  const std::string none = hsm.file("none");
  // Runs in the child that EXPECT_EXIT forks, because the p11-kit override holds for the whole
  // process. The answer comes back only as an exit code, so the steps that can fail print their
  // reason to stderr.
  const auto check = [&] {
    // Must come before the first provider, while p11-kit has not yet read its configuration. The
    // other four paths point to a name that this test never creates, so modules registered on the
    // machine cannot slip in.
    p11_kit_override_system_files(none.c_str(), none.c_str(), dir.c_str(), none.c_str(),
                                  none.c_str());
    const std::string pin = "?pin-value=246810";
    const auto opens = [&](const std::string& uri) {
      pkcs11::Provider provider;
      Failure why;
      const bool opened = provider.open_signer(uri, &why) != nullptr;
      if (!opened) fprintf(stderr, "%s: %s\n", uri.c_str(), why.text.c_str());
      return opened;
    };
    pkcs11::Provider provider;
    std::vector<pkcs11::TokenListing> tokens;
    Failure why;
    // Two tokens, fw and spare. If the trust-policy module were searched too, the same tokens
    // would appear a second time and make four.
    const bool listed = provider.list("pkcs11:", tokens, &why) && tokens.size() == 2;
    if (!listed) fprintf(stderr, "listed %zu tokens: %s\n", tokens.size(), why.text.c_str());
    const bool named_trusty = opens("pkcs11:token=fw;object=rsa3072" + pin + "&module-name=trusty");
    // Only the faulty module writes this log, so its existence proves that the URI naming trusty
    // really went through it.
    const bool logged_via_trusty = exists();
    pkcs11::Provider nameless;
    const bool refused =
        !nameless.open_signer("pkcs11:object=x" + pin + "&module-name=nosuch", &why) &&
        why.text == "no module named 'nosuch' is registered with p11-kit";
    // Without a token name the key decides: rsa3072 is found on one token only, and id 01 with
    // label p256 means the one on spare, since fw has its p256 under id 03. SoftHSM is registered
    // as hsm but opened as softhsm2, so the lookup knows more than the name of the .module file.
    return listed && opens("pkcs11:token=fw;object=rsa3072" + pin) &&
           opens("pkcs11:object=rsa3072" + pin) && opens("pkcs11:id=%01;object=p256" + pin) &&
           opens("pkcs11:token=fw;object=rsa3072" + pin + "&module-name=softhsm2") &&
           named_trusty && logged_via_trusty && refused;
  };
  // Cleared before the fork, so that a log seen in the child was written by the child.
  std::filesystem::remove(log_.path());
  // _exit: the tokens belong to the parent, and the exit handlers would remove them.
  EXPECT_EXIT(_exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(Pkcs11, ListsTokensAndTheirKeys) {
  pkcs11::Provider provider;
  std::vector<pkcs11::TokenListing> tokens;
  Failure why;
  ASSERT_TRUE(provider.list("pkcs11:?module-path=" + std::string(softhsm::kModule), tokens, &why))
      << why.text;
  ASSERT_EQ(tokens.size(), 2u);
  // The order of the listed tokens is not relied on.
  const pkcs11::TokenListing& fw = tokens[0].label == "fw" ? tokens[0] : tokens[1];
  EXPECT_EQ(fw.manufacturer, "SoftHSM project");
  EXPECT_EQ(fw.model, "SoftHSM v2");
  EXPECT_EQ(fw.serial.size(), 16u);
  std::map<std::string, std::string> types;
  for (const pkcs11::KeyListing& k : fw.keys) {
    // The id in the name keeps the twins apart, and the map makes the comparison independent of
    // the order in which the token lists its keys.
    types[k.label + "/" + k.id_hex + (k.certificate ? "/cert" : "")] = k.type;
    // Each URI names the one key it is listed for.
    Failure miss;
    // rsa4096 and p384 may fail, but only as unfit, which means that exactly one key was found
    // first. A URI that fitted both twins would give kSeveralKeys and fail the test.
    const ossl::Pkey pub = provider.public_key(k.uri, &miss);
    EXPECT_TRUE(pub != nullptr || miss.reason == Refusal::kUnfitKey) << k.uri << ": " << miss.text;
  }
  const std::map<std::string, std::string> want = {
      {"rsa2048/01", "RSA 2048 bits"}, {"rsa3072/02", "RSA 3072 bits"},
      {"p256/03", "EC P-256"},         {"twin/04", "RSA 2048 bits"},
      {"twin/05", "RSA 2048 bits"},    {"rsa4096/06", "RSA 4096 bits"},
      {"p384/07", "EC secp384r1"},     {"certified/08/cert", "RSA 2048 bits"},
      {"always/09", "EC P-256"}};
  EXPECT_EQ(types, want);
  // list replaces what tokens held, as the size of 1 shows; fw refers into the old contents and
  // must not be used from here on.
  ASSERT_TRUE(provider.list(key_uri("", "", "spare"), tokens, &why)) << why.text;
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].label, "spare");
}

}  // namespace
