// The signer interface: a software key behind it signs what the openssl
// command verifies, keys built around a signer sign images byte for byte as
// their PEM files do, and what a signer gets wrong never becomes a signature.

#include "imagelib/crypto/signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/crypto/software_signer.h"
#include "imagelib/image/image.h"
#include "tests/helpers/openssl_check.h"
#include "tests/helpers/random_bytes.h"
#include "tests/helpers/rsa_ref.h"
#include "tests/support/test_util.h"

namespace {

using rsa_ref::key_file;
using test::Bytes;

const std::string kMessage = "three digests of an image";

Bytes message() { return Bytes(kMessage.begin(), kMessage.end()); }

// The PEM file with the private key, its public half for openssl, and the raw signature length in
// bytes: the modulus size for RSA (2048 bits give 256), and 32 for r plus 32 for s on P-256.
struct KeyCase {
  const char* file;
  const char* pub;
  SignatureKind kind;
  size_t sig_size;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would print
// as the struct's raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.file; }

class SoftwareSignerTest : public testing::TestWithParam<KeyCase> {};

TEST_P(SoftwareSignerTest, SignsWhatOpensslVerifies) {
  const KeyCase& c = GetParam();
  SoftwareSigner signer(key_file(c.file));
  ASSERT_TRUE(signer.ok());
  EXPECT_EQ(signer.kind(), c.kind);
  ASSERT_NE(signer.public_key(), nullptr);
  const Bytes msg = message();
  std::vector<uint8_t> sig;
  // This and the size check are ASSERTs because the code below indexes the middle of sig and
  // subtracts 1 from its size.
  ASSERT_EQ(signer.sign_data(msg.data(), msg.size(), sig), 1);
  ASSERT_EQ(sig.size(), c.sig_size);
  test::TempDir dir;
  // The signer gives ECDSA as bare r and s, while openssl expects them wrapped in DER; an RSA
  // signature is passed on as it is.
  const Bytes der = c.kind == SignatureKind::kEcdsaP256 ? test::der_of_raw(sig, dir) : sig;
  EXPECT_TRUE(test::openssl_verifies(key_file(c.pub), msg, der, dir));

  // The check every holder makes: the signature, not one bit off, by this key.
  uint8_t digest[32];
  ASSERT_TRUE(sha256(msg.data(), msg.size(), digest));
  EXPECT_TRUE(signature_matches(signer.public_key(), c.kind, digest, sig.data(), sig.size()));
  std::vector<uint8_t> flipped = sig;
  // One bit in the middle byte: for the 64 bytes of P-256 that is byte 32, the first of the second
  // half.
  flipped[flipped.size() / 2] ^= 0x08;
  EXPECT_FALSE(
      signature_matches(signer.public_key(), c.kind, digest, flipped.data(), flipped.size()));
  EXPECT_FALSE(signature_matches(signer.public_key(), c.kind, digest, sig.data(), sig.size() - 1));
  // Same key, digest and bytes under the other kind must fail too, so the kind is checked and not
  // just ignored.
  const SignatureKind other = c.kind == SignatureKind::kEcdsaP256 ? SignatureKind::kRsaPkcs1Sha256
                                                                  : SignatureKind::kEcdsaP256;
  EXPECT_FALSE(signature_matches(signer.public_key(), other, digest, sig.data(), sig.size()));
  // Changed last, since the refusals above must come from what each of them alters and not from a
  // wrong digest.
  digest[0] ^= 1;
  EXPECT_FALSE(signature_matches(signer.public_key(), c.kind, digest, sig.data(), sig.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SoftwareSignerTest,
    testing::Values(KeyCase{"rsa2048.pem", "rsa2048_pub.pem", SignatureKind::kRsaPkcs1Sha256, 256},
                    KeyCase{"rsa3072.pem", "rsa3072_pub.pem", SignatureKind::kRsaPkcs1Sha256, 384},
                    KeyCase{"p256_a.pem", "p256_a_pub.pem", SignatureKind::kEcdsaP256, 64}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the suffix is cut at the
      // first dot: "p256_a.pem" becomes "p256_a".
      const std::string file = info.param.file;
      return file.substr(0, file.find('.'));
    });

TEST(SoftwareSigner, RefusesFilesWithoutAKeyItCanUse) {
  for (const char* name : {"rsa2048_pub.pem", "p256_a_pub.pem", "p384.pem", "missing.pem"}) {
    SCOPED_TRACE(name);
    // Capturing starts before the constructor, which is where the message is written; reading it
    // back ends the capture, so the signing attempt below is outside it.
    testing::internal::CaptureStderr();
    SoftwareSigner signer(key_file(name));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SoftwareSigner: no RSA or P-256 private key in '" + key_file(name) + "'\n");
    EXPECT_FALSE(signer.ok());
    std::vector<uint8_t> sig;
    const uint8_t digest[32] = {};
    // A signer without a key answers -1 even when asked for no particular key (nullptr), and
    // leaves the output empty.
    EXPECT_EQ(signer.sign_digest(digest, nullptr, sig), -1);
    EXPECT_TRUE(sig.empty());
  }
}

// The second argument names the key the caller wants used. A foreign key gets -1 and no bytes; the
// last call, with the same digest and the signer's own key, shows that the key was the reason.
TEST(SoftwareSigner, HoldsNoOtherKey) {
  SoftwareSigner signer(key_file("rsa2048.pem"));
  SoftwareSigner other(key_file("rsa3072.pem"));
  const uint8_t digest[32] = {1};
  std::vector<uint8_t> sig;
  EXPECT_EQ(signer.sign_digest(digest, other.public_key(), sig), -1);
  EXPECT_TRUE(sig.empty());
  EXPECT_EQ(signer.sign_digest(digest, signer.public_key(), sig), 1);
}

// 0x3000 bytes from address 0, with high just past the last one. Size and seed are fixed because
// the RSA test compares two separately built images for equality.
std::unique_ptr<Image> test_image() {
  auto img = std::make_unique<Image>();
  const Bytes body = test::random_bytes(0x3000, 9);
  memcpy(img->mem, body.data(), body.size());
  img->base = 0;
  img->high = static_cast<int32_t>(body.size());
  return img;
}

// Header, fuses and info come from fixed seeds, so between two calls only the key differs. Returns
// the bytes from 0 up to high; a failed signing is reported but does not stop the caller.
Bytes signed_rsa(PublicKey& key) {
  auto img = test_image();
  const Bytes templ = test::random_bytes(sizeof(SignedHeader), 4);
  SignedHeader h;
  memcpy(&h, templ.data(), sizeof h);
  const Bytes fuses = test::random_bytes(512, 5), info = test::random_bytes(512, 6);
  EXPECT_TRUE(img->sign_rsa(key, h, fuses.data(), info.data(), ""));
  return Bytes(img->mem, img->mem + img->high);
}

// PKCS#1 v1.5 is deterministic: the same key signs the same image alike,
// from its file or through its signer, also at 3072 bits (no preloaded path).
TEST(KeyAroundItsSigner, RsaSignsAsItsFileDoes) {
  for (const char* name : {"rsa2048.pem", "rsa3072.pem"}) {
    SCOPED_TRACE(name);
    // Declared before the key built around it, so it is destroyed after that key.
    SoftwareSigner signer(key_file(name));
    PublicKey held(signer);
    ASSERT_TRUE(held.ok());
    // With no private key to be had from the object, the signature below has to come through the
    // signer.
    EXPECT_EQ(held.private_key(), nullptr);
    PublicKey file(key_file(name));
    testing::internal::CaptureStderr();
    const Bytes by_signer = signed_rsa(held);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(by_signer, signed_rsa(file));
  }
}

// ECDSA normally uses a fresh random number for each signature, so bytes cannot be compared as
// with RSA; the public key file checks r and s instead.
TEST(KeyAroundItsSigner, EcdsaSignsWhatTheFileKeyVerifies) {
  SoftwareSigner signer(key_file("p256_a.pem"));
  ECDSA held(signer);
  ASSERT_TRUE(held.ok());
  auto img = test_image();
  SignedHeader h{};
  ASSERT_TRUE(img->sign_ecdsa(held, h));
  EXPECT_EQ(h.ecdsa_type, 1u);
  ECDSA check(key_file("p256_a_pub.pem"));
  check.verify_init();
  // The digest covers the image from the end of the header up to high; verification passes only if
  // signing hashed these same bytes.
  check.verify_update(img->mem + signed_header::kSize,
                      static_cast<size_t>(img->high) - signed_header::kSize);
  EXPECT_TRUE(check.verify(h.ecdsa_r, h.ecdsa_s));
}

// Answers as it is told, whatever it is asked.
class ScriptedSigner : public Signer {
 public:
  ScriptedSigner(const EVP_PKEY* key, SignatureKind kind, int result, Bytes sig)
      : key_(key), kind_(kind), result_(result), sig_(std::move(sig)) {}
  int sign_digest(const uint8_t*, const EVP_PKEY*, std::vector<uint8_t>& sig) override {
    // The scripted bytes go out only with result 1; with 0 or -1 the caller's vector stays
    // untouched.
    if (result_ == 1) sig = sig_;
    return result_;
  }
  const EVP_PKEY* public_key() const override { return key_; }
  SignatureKind kind() const override { return kind_; }

 private:
  // Borrowed: the SoftwareSigner it comes from must outlive this object, as `real` and `rsa` do in
  // the tests below.
  const EVP_PKEY* key_;
  SignatureKind kind_;
  int result_;
  Bytes sig_;
};

TEST(KeyAroundItsSigner, RsaTakesNothingASignerGotWrong) {
  SoftwareSigner real(key_file("rsa2048.pem"));
  // Results 0 and -1 come back from sign() unchanged. A claimed success with a wrong length
  // becomes 0: no bytes at all, or 385 where a 2048-bit key makes 256.
  struct Case {
    int result;
    Bytes sig;
    int want;
  } cases[] = {{0, {}, 0}, {-1, {}, -1}, {1, {}, 0}, {1, Bytes(385, 1), 0}};
  for (const Case& c : cases) {
    ScriptedSigner signer(real.public_key(), SignatureKind::kRsaPkcs1Sha256, c.result, c.sig);
    PublicKey key(signer);
    const Bytes msg = message();
    BIGNUM* const mine = BN_new();
    BIGNUM* slot = mine;
    EXPECT_EQ(key.sign(msg.data(), msg.size(), &slot), c.want);
    // On failure the slot must still hold the caller's own BIGNUM, which is then freed here.
    EXPECT_EQ(slot, mine);
    BN_free(mine);
  }
}

TEST(KeyAroundItsSigner, EcdsaTakesNothingASignerGotWrong) {
  SoftwareSigner real(key_file("p256_a.pem"));
  SoftwareSigner rsa(key_file("rsa2048.pem"));
  // Each case breaks one thing: the result (0, -1), the length (63 instead of 64), the kind, or
  // the key. The last two carry 64 bytes, so their length cannot be what is refused.
  struct Case {
    const EVP_PKEY* key;
    SignatureKind kind;
    int result;
    Bytes sig;
    const char* err;
  } cases[] = {
      {real.public_key(),
       SignatureKind::kEcdsaP256,
       0,
       {},
       "ECDSA: cannot sign: its signer gave 0\n"},
      {real.public_key(),
       SignatureKind::kEcdsaP256,
       -1,
       {},
       "ECDSA: cannot sign: its signer gave -1\n"},
      {real.public_key(), SignatureKind::kEcdsaP256, 1, Bytes(63, 7),
       "ECDSA: cannot sign: its signer gave 63 bytes, not r and s\n"},
      {real.public_key(), SignatureKind::kRsaPkcs1Sha256, 1, Bytes(64, 7),
       "ECDSA: cannot sign: its signer makes no ECDSA signatures\n"},
      {rsa.public_key(), SignatureKind::kEcdsaP256, 1, Bytes(64, 7),
       "ECDSA: cannot sign: key is not on P-256\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ScriptedSigner signer(c.key, c.kind, c.result, c.sig);
    ECDSA key(signer);
    auto img = test_image();
    SignedHeader h;
    // A non-zero fill, so that the zeros found in r and s at the end must have been written by
    // sign_ecdsa.
    memset(&h, 0xA5, sizeof h);
    // Starts after the key is built, so the expected message has to come from the signing call.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(img->sign_ecdsa(key, h));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    const p256_int zero{};
    // Zero is outside the valid range of both r and s, so a header left like this can never pass
    // as signed.
    EXPECT_EQ(memcmp(&h.ecdsa_r, &zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(&h.ecdsa_s, &zero, sizeof zero), 0);
  }
}

}  // namespace
