// OpenSSL failing inside the ravlet conversations: every failure ends in a
// refusal, never in a command sent with zero, weak or stale bytes, nor in a
// result of success. The OpenSSL calls are wrapped here, in this test binary
// only, and fail on demand.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "imagelib/ravlet/ravlet.h"
#include "tests/ravlet_fake_usb.h"
#include "tests/ravlet_scenario.h"
#include "tests/support/test_util.h"

namespace {

// The call (1-based) of each wrapped function that fails; 0 for none.
std::map<std::string, int>& failing() {
  static std::map<std::string, int> f;
  return f;
}
std::map<std::string, int>& calls() {
  static std::map<std::string, int> c;
  return c;
}

bool fails(const char* name) { return ++calls()[name] == failing()[name]; }

// Only these take part in the counts: digests of this many bytes, and
// AES-128-ECB (OpenSSL's own random generator runs AES-256).
size_t digest_len = 0;
bool counts_cipher(const EVP_CIPHER_CTX* ctx) {
  const EVP_CIPHER* c = EVP_CIPHER_CTX_get0_cipher(ctx);
  return c && EVP_CIPHER_is_a(c, "AES-128-ECB");
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  static const auto f = real<decltype(&EVP_DigestFinal_ex)>("EVP_DigestFinal_ex");
  return fails("EVP_DigestFinal_ex") ? 0 : f(ctx, md, s);
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  static const auto f = real<decltype(&EVP_Digest)>("EVP_Digest");
  return count == digest_len && fails("EVP_Digest") ? 0 : f(data, count, md, size, type, impl);
}

int EVP_MAC_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* outl, size_t outsize) {
  static const auto f = real<decltype(&EVP_MAC_final)>("EVP_MAC_final");
  return fails("EVP_MAC_final") ? 0 : f(ctx, out, outl, outsize);
}

int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                     int inl) {
  static const auto f = real<decltype(&EVP_CipherUpdate)>("EVP_CipherUpdate");
  return counts_cipher(ctx) && fails("EVP_CipherUpdate") ? 0 : f(ctx, out, outl, in, inl);
}

int EC_POINT_mul(const EC_GROUP* group, EC_POINT* r, const BIGNUM* n, const EC_POINT* q,
                 const BIGNUM* m, BN_CTX* ctx) {
  static const auto f = real<decltype(&EC_POINT_mul)>("EC_POINT_mul");
  return fails("EC_POINT_mul") ? 0 : f(group, r, n, q, m, ctx);
}

int EVP_PKEY_get_bn_param(const EVP_PKEY* pkey, const char* key_name, BIGNUM** bn) {
  static const auto f = real<decltype(&EVP_PKEY_get_bn_param)>("EVP_PKEY_get_bn_param");
  return fails((std::string("EVP_PKEY_get_bn_param ") + key_name).c_str()) ? 0
                                                                           : f(pkey, key_name, bn);
}

int EVP_PKEY_verify_recover_init(EVP_PKEY_CTX* ctx) {
  static const auto f =
      real<decltype(&EVP_PKEY_verify_recover_init)>("EVP_PKEY_verify_recover_init");
  return fails("EVP_PKEY_verify_recover_init") ? 0 : f(ctx);
}

int EVP_PKEY_verify_recover(EVP_PKEY_CTX* ctx, unsigned char* rout, size_t* routlen,
                            const unsigned char* sig, size_t siglen) {
  static const auto f = real<decltype(&EVP_PKEY_verify_recover)>("EVP_PKEY_verify_recover");
  return fails("EVP_PKEY_verify_recover") ? 0 : f(ctx, rout, routlen, sig, siglen);
}

}  // extern "C"

namespace {

using fake::Bytes;
using ravlet_test::detached;
using ravlet_test::info_answer;
using ravlet_test::kOk;
using ravlet_test::kTokenId;
using ravlet_test::Outcome;
using ravlet_test::plus;
using ravlet_test::story;
using test::counting;
using test::hex_of;

constexpr const char* kHidOpen = "list open#0 detach#0 claim#0";
constexpr const char* kHidClose = "release#0 attach#0 close#0 free";

class RavletOpenSslFailure : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    failing().clear();
    calls().clear();
    digest_len = 0;
    setenv("HOME", home_.path().c_str(), 1);
    mkdir(home_.file(".tmp").c_str(), 0700);
    key_ = ravlet_test::load_key(FIXTURES_DIR "/keys/rsa.pem");
    ASSERT_TRUE(key_);
    modulus_ = ravlet_test::modulus_of(key_.get());
    fake::bus().devices.resize(1);
  }
  void TearDown() override { setenv("HOME", saved_home_.c_str(), 1); }

  std::string token_file() const { return home_.path() + "/.tmp/" + hex_of(kTokenId) + ".token"; }

  // Ravlet::sign in a child where the named call fails the nth time.
  Outcome sign_failing(const std::string& name, int nth,
                       const std::vector<std::string>& typed = {}) {
    return detached(
        [&](Bytes* sig) {
          Ravlet r;
          calls().clear();
          failing()[name] = nth;
          return ravlet_test::sign_data(r, key_.get(), counting(0, 10), sig);
        },
        typed);
  }

  test::TempDir home_;
  // Taken once: the loops over cases call SetUp again, when HOME is already ours.
  const std::string saved_home_ = getenv("HOME") ? getenv("HOME") : "";
  ossl::Pkey key_;
  Bytes modulus_;
};

TEST_F(RavletOpenSslFailure, DigestNotFinishedNoKeyTried) {
  const Outcome run = sign_failing("EVP_DigestFinal_ex", 1);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story, "");
  EXPECT_TRUE(run.sig.empty());
}

// With a cached token: the tag of the sign command cannot be made.
TEST_F(RavletOpenSslFailure, NoTagNoSignCommand) {
  for (const char* call : {"EVP_MAC_final", "EVP_Digest"}) {
    SCOPED_TRACE(call);
    SetUp();
    digest_len = 256;  // the block, under the tag
    test::write_file(token_file(), counting(0x30, 16));
    fake::bus().devices[0].answers = {kOk, info_answer(modulus_), plus(Bytes(256, 1), kOk)};
    const Outcome run = sign_failing(call, 1);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.story, std::string(kHidOpen) + " wink lock100 select info lock0 " + kHidClose);
    EXPECT_TRUE(run.sig.empty());
  }
}

TEST_F(RavletOpenSslFailure, ModulusUnreadableNoSignature) {
  test::write_file(token_file(), counting(0x30, 16));
  fake::bus().devices[0].answers = {kOk, info_answer(modulus_), plus(Bytes(256, 1), kOk)};
  const Outcome run =
      sign_failing(std::string("EVP_PKEY_get_bn_param ") + OSSL_PKEY_PARAM_RSA_N, 1);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story, std::string(kHidOpen) + " wink lock100 select info lock0 " + kHidClose);
}

// The PIN is never sent under a key that was not agreed, nor as a block
// that was not encrypted; a token that could not be decrypted is neither
// kept nor used.
TEST_F(RavletOpenSslFailure, PinPathFailures) {
  const struct {
    const char* what;
    const char* call;
    int nth;
    size_t digest_len;
    bool prompted;
    std::string commands;
  } cases[] = {
      {"no shared secret", "EC_POINT_mul", 1, 0, false, "wink lock100 select info lock0"},
      {"PIN digest", "EVP_Digest", 1, 5, true, "wink lock100 select info lock0"},
      {"PIN block encryption", "EVP_CipherUpdate", 1, 0, true, "wink lock100 select info lock0"},
      {"token decryption", "EVP_CipherUpdate", 2, 0, true, "wink lock100 select info PIN lock0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    digest_len = c.digest_len;
    fake::bus().devices[0].answers = {kOk, info_answer(modulus_), plus(counting(7, 16), kOk),
                                      plus(Bytes(256, 1), kOk)};
    const Outcome run = sign_failing(c.call, c.nth, {"12345\n"});
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.story, std::string(kHidOpen) + " " + c.commands + " " + kHidClose);
    EXPECT_EQ(run.terminal.find("Ravlet PIN: ") != std::string::npos, c.prompted);
    EXPECT_NE(access(token_file().c_str(), F_OK), 0);
  }
}

// A signature that cannot be checked against the key is not taken: the
// device's answer is a good signature, yet the result is no signature.
TEST_F(RavletOpenSslFailure, SignatureUncheckedIsNotTaken) {
  const Bytes good = ravlet_test::rsa_signature(key_.get(), counting(0, 10));
  const struct {
    const char* call;
    int result;
  } cases[] = {
      {"none", 1},
      {"EVP_PKEY_verify_recover_init", -1},
      {"EVP_PKEY_verify_recover", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    SetUp();
    test::write_file(token_file(), counting(0x30, 16));
    fake::bus().devices[0].answers = {kOk, info_answer(modulus_), plus(good, kOk)};
    const Outcome run = sign_failing(c.call, 1);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.story,
              std::string(kHidOpen) + " wink lock100 select info sign lock0 " + kHidClose);
    EXPECT_EQ(run.sig, c.result == 1 ? good : Bytes());
  }
}

TEST_F(RavletOpenSslFailure, RegisterDigestNotMade) {
  fake::bus().devices[0].answers = {plus(counting(0, 100), kOk)};
  digest_len = 102;  // the whole answer
  failing()["EVP_Digest"] = 1;
  calls().clear();
  uint8_t out[32];
  memset(out, 0xCC, sizeof out);
  Ravlet r;
  EXPECT_EQ(r.register_digest(out), -1);
  EXPECT_EQ(hex_of(out, 32), std::string(64, '0'));
}

TEST_F(RavletOpenSslFailure, KeyPartUnreadableStopsTheStore) {
  ossl::Pkey key = ravlet_test::load_key(FIXTURES_DIR "/keys/rsa.pem");
  fake::bus().devices[0].answers = std::deque<Bytes>(8, kOk);
  failing()[std::string("EVP_PKEY_get_bn_param ") + OSSL_PKEY_PARAM_RSA_EXPONENT2] = 1;
  calls().clear();
  {
    Ravlet r;
    EXPECT_EQ(r.store_key(key.get()), 1);
  }
  EXPECT_EQ(story(),
            "open#0 detach#0 claim#0 lock100 select part0 part1 part2 lock0 release#0 attach#0 "
            "close#0");
}

}  // namespace
