// OpenSSL calls that fail on demand, through wrappers in this test binary
// that stand in front of libcrypto's own: every failure under PublicKey and
// sign_rsa must come out as a failure, never as a success with a stale or
// empty value.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "imagelib/crypto/publickey.h"
#include "imagelib/image/image.h"
#include "tests/helpers/random_bytes.h"
#include "tests/helpers/rsa_ref.h"
#include "tests/support/test_util.h"

namespace {

// The name of the call that is to fail, or empty.
std::string failing;

}  // namespace

// libcrypto's own definition of a call that a wrapper below stands in for.
#define REAL(fn) reinterpret_cast<decltype(&fn)>(dlsym(RTLD_NEXT, #fn))

extern "C" {

// The executable's definition is found before libcrypto's when the dynamic linker binds the name,
// so code linked into this binary arrives here first. The first call looks up the next definition
// with dlsym and keeps the pointer; later calls reuse it. Since the name to fail is compared with
// __func__, it must be spelled exactly like the function, or nothing fails.
EVP_MD_CTX* EVP_MD_CTX_new() {
  static const auto real = REAL(EVP_MD_CTX_new);
  return failing == __func__ ? nullptr : real();
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  static const auto real = REAL(EVP_DigestUpdate);
  return failing == __func__ ? 0 : real(ctx, d, cnt);
}

// "EVP_SignFinal_ex" fails; "wrong signature" succeeds with one bit changed.
int EVP_SignFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s, EVP_PKEY* pkey,
                     OSSL_LIB_CTX* libctx, const char* propq) {
  static const auto real = REAL(EVP_SignFinal_ex);
  if (failing == __func__) return 0;
  const int r = real(ctx, md, s, pkey, libctx, propq);
  // Flips the lowest bit of the last signature byte, md[255] for a 256-byte signature, and leaves
  // the length and the return value 1 as they were, so only a verification can tell. Without the
  // test of *s, a length of 0 would make the unsigned index wrap around.
  if (failing == "wrong signature" && r == 1 && *s > 0) md[*s - 1] ^= 1;
  return r;
}

int EVP_VerifyFinal_ex(EVP_MD_CTX* ctx, const unsigned char* sigbuf, unsigned int siglen,
                       EVP_PKEY* pkey, OSSL_LIB_CTX* libctx, const char* propq) {
  static const auto real = REAL(EVP_VerifyFinal_ex);
  // A negative result means that the check could not be carried out, unlike 0 for a mismatch. It
  // is also nonzero, so a caller that tests only for truth would take it for a good signature.
  return failing == __func__ ? -1 : real(ctx, sigbuf, siglen, pkey, libctx, propq);
}

int EVP_PKEY_private_check(EVP_PKEY_CTX* ctx) {
  static const auto real = REAL(EVP_PKEY_private_check);
  // As with the -1 above, a nonzero failure: only a comparison with 1 or a test for a positive
  // value notices it.
  return failing == __func__ ? -2 : real(ctx);
}

int EVP_PKEY_pairwise_check(EVP_PKEY_CTX* ctx) {
  static const auto real = REAL(EVP_PKEY_pairwise_check);
  return failing == __func__ ? 0 : real(ctx);
}

EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_pkey(OSSL_LIB_CTX* libctx, EVP_PKEY* pkey, const char* propq) {
  static const auto real = REAL(EVP_PKEY_CTX_new_from_pkey);
  return failing == __func__ ? nullptr : real(libctx, pkey, propq);
}

// Only the shift of the Montgomery conversion fails.
int BN_lshift(BIGNUM* r, const BIGNUM* a, int n) {
  static const auto real = REAL(BN_lshift);
  // The condition groups as (name matches && n == 3072), so while BN_lshift is the failing call,
  // shifts by other amounts still reach the real function.
  return failing == __func__ && n == 3072 ? 0 : real(r, a, n);
}

int BN_mod_exp_mont_consttime(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m,
                              BN_CTX* ctx, BN_MONT_CTX* in_mont) {
  static const auto real = REAL(BN_mod_exp_mont_consttime);
  return failing == __func__ ? 0 : real(rr, a, p, m, ctx, in_mont);
}

int EVP_PKEY_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                     size_t inlen) {
  static const auto real = REAL(EVP_PKEY_encrypt);
  return failing == __func__ ? 0 : real(ctx, out, outlen, in, inlen);
}

int EVP_PKEY_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                     size_t inlen) {
  static const auto real = REAL(EVP_PKEY_decrypt);
  return failing == __func__ ? 0 : real(ctx, out, outlen, in, inlen);
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  static const auto real = REAL(EVP_Digest);
  return failing == __func__ ? 0 : real(data, count, md, size, type, impl);
}

}  // extern "C"

namespace {

using rsa_ref::key_file;
using test::Bytes;
using test::random_bytes;

// Makes one call fail for the lifetime of the guard.
class Failing {
 public:
  // Guards must not be nested: the destructor empties the name instead of restoring an earlier
  // one, so the end of an inner guard would also end the outer one.
  explicit Failing(const std::string& name) { failing = name; }
  ~Failing() { failing.clear(); }
  // A copy would clear the name when it is destroyed, while the original guard is still in scope.
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

// One row of the table: result is what op must return while call fails, and also what it must not
// return once the failure is lifted. The text in err is compared in full, after the
// preloaded-signature warning has been cut off for a public-only key.
struct Case {
  const char* call;
  const char* key;
  std::function<int(PublicKey&)> op;
  int result;
  const char* err;
};

// sign and sign_raw: the failure result, and the caller's slot untouched.
int sign_keeps_slot(PublicKey& key) {
  const Bytes data = random_bytes(96, 1);
  BIGNUM* const mine = BN_new();
  BN_set_word(mine, 0x77);
  BIGNUM* slot = mine;
  const int r = key.sign(data.data(), data.size(), &slot);
  // A slot that sign has pointed at another number is released here, apart from the test's own
  // number below.
  if (slot != mine) BN_free(slot);
  BN_free(mine);
  // 99 is no expected result in the table, so a failure that still replaced the slot is caught by
  // EXPECT_EQ. On the later run without a failure, 99 simply counts as different from 0.
  return slot == mine ? r : 99;
}

int sign_raw_keeps_slot(PublicKey& key) {
  Bytes x = random_bytes(256, 2);
  x[0] = 0;
  BIGNUM* slot = nullptr;
  const int r = key.sign_raw(x.data(), 256, &slot);
  // BN_free accepts null, so this needs no test for the failure case.
  BN_free(slot);
  return slot == nullptr ? r : 99;
}

int encrypt(PublicKey& key) {
  // RSA output is as long as the modulus: 2048 bits make 256 bytes.
  uint8_t out[256];
  return key.encrypt(reinterpret_cast<const uint8_t*>("secret"), 6, out);
}

int decrypt(PublicKey& key) {
  uint8_t ct[256], out[256];
  // This runs while EVP_PKEY_decrypt is set to fail, so encryption must still work; 99 keeps a
  // broken setup apart from the -1 expected of decrypt.
  if (key.encrypt(reinterpret_cast<const uint8_t*>("secret"), 6, ct) != 256) return 99;
  return key.decrypt(ct, 256, out);
}

const char kDoesNotVerify[] =
    "PublicKey: the signature does not verify with the key's public part\n";

const char kPreloaded[] =
    "WARNING: public key size 96; assuming preloaded signature\n"
    "         Likely you are trying to use the real rom key, try the -dev flavor\n";

TEST(FailingOpenssl, PublicKeyReportsEveryFailure) {
  const Case cases[] = {
      {"EVP_MD_CTX_new", "rsa2048.pem", sign_keeps_slot, 0, ""},
      {"EVP_DigestUpdate", "rsa2048.pem", sign_keeps_slot, 0, ""},
      {"EVP_SignFinal_ex", "rsa2048.pem", sign_keeps_slot, 0, ""},
      // A signature that OpenSSL made wrongly, or whose check cannot be made, is none.
      {"wrong signature", "rsa2048.pem", sign_keeps_slot, 0, kDoesNotVerify},
      {"EVP_VerifyFinal_ex", "rsa2048.pem", sign_keeps_slot, 0, kDoesNotVerify},
      {"BN_lshift", "rsa2048.pem", sign_keeps_slot, 0, "PublicKey: cannot convert the signature\n"},
      {"BN_lshift", "rsa3072_pub.pem", sign_keeps_slot, 0,
       "PublicKey: cannot convert the signature\n"},
      {"BN_mod_exp_mont_consttime", "rsa2048.pem", sign_raw_keeps_slot, 0, ""},
      {"EVP_PKEY_encrypt", "rsa2048.pem", encrypt, -1, ""},
      {"EVP_PKEY_decrypt", "rsa2048.pem", decrypt, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.key);
    // The key is loaded anew for each row and before the guard exists, so the failure hits the
    // operation and not the loading.
    const auto key_held = rsa_ref::quiet_key(c.key);
    PublicKey& key = *key_held;
    ASSERT_TRUE(key.ok());
    testing::internal::CaptureStderr();
    int result;
    {
      // The inner block ends the failure before the results are compared and the operation is
      // repeated.
      Failing now(c.call);
      result = c.op(key);
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (std::string(c.key).find("_pub") != std::string::npos) {
      // ASSERT rather than EXPECT, because the erase below may only cut text known to be the
      // warning.
      ASSERT_EQ(err.compare(0, strlen(kPreloaded), kPreloaded), 0) << err;
      err.erase(0, strlen(kPreloaded));
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    // The same operation succeeds once nothing fails.
    testing::internal::CaptureStderr();
    // Uses the same key object again, so a failed call must not have left it unusable. Its stderr
    // is captured only to keep it out of the test's output.
    EXPECT_NE(c.op(key), c.result);
    testing::internal::GetCapturedStderr();
  }
}

// A key check that cannot be made refuses the key as a failed one does.
TEST(FailingOpenssl, KeyChecksThatFailRefuseTheKey) {
  const std::string path = key_file("rsa2048.pem");
  // The three calls fail in different ways, with -2, 0 and a null context, yet must give the same
  // refusal and message.
  for (const char* call :
       {"EVP_PKEY_private_check", "EVP_PKEY_pairwise_check", "EVP_PKEY_CTX_new_from_pkey"}) {
    SCOPED_TRACE(call);
    testing::internal::CaptureStderr();
    bool ok;
    {
      Failing now(call);
      // The temporary key is built and destroyed inside the guard, so the checks made during
      // loading meet the failure.
      ok = PublicKey(path).ok();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PublicKey: '" + path + "': the RSA key's parts do not fit together\n");
  }
  // The same file loads once nothing fails, which shows that the refusals came from the forced
  // failures and not from the key file.
  EXPECT_TRUE(PublicKey(path).ok());
}

TEST(FailingOpenssl, SignFinalIsReportedWithVerbose) {
  PublicKey key(key_file("rsa2048.pem"));
  // Verbose output starts only after the key is loaded, and the capture later still, so the
  // expected text holds the signing messages alone.
  test::VerboseOn on;
  Failing now("EVP_SignFinal_ex");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sign_keeps_slot(key), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ossl signing..EVP_SignFinal: 0\n");
}

struct ImageRun {
  std::unique_ptr<Image> img = std::make_unique<Image>();
  // The raw template bytes stay with the result so that the test can compare the header in memory
  // with them. Random content makes a kept field distinguishable from one that was zeroed.
  Bytes templ = random_bytes(1024, 3);
  bool result = false;
  std::string err;
};

ImageRun sign_image(const std::string& call, const std::string& prefix) {
  ImageRun r;
  // The ASSERT macros return without a value and so cannot be used in a function that returns an
  // ImageRun.
  EXPECT_TRUE(r.img->load_elf(FIXTURES_DIR "/elf/arm.elf"));
  PublicKey key(key_file("rsa2048.pem"));
  const SignedHeader templ = signed_header::decode(r.templ.data());
  const Bytes fuses = random_bytes(512, 4), info = random_bytes(512, 5);
  testing::internal::CaptureStderr();
  {
    // Only sign_rsa runs under the failure; loading the ELF file and the key has already finished.
    Failing now(call);
    r.result = r.img->sign_rsa(key, templ, fuses.data(), info.data(), prefix);
  }
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// A failing signature or digest: false, the template's signature field kept;
// the steps before it have run (side files included once the digests are made).
TEST(FailingOpenssl, SignRsaKeepsTheTemplatesSignature) {
  const struct {
    const char* call;
    std::string err;
    bool side_files;
  } cases[] = {
      {"EVP_SignFinal_ex", "key.sign: 0\n", true},
      {"wrong signature", std::string(kDoesNotVerify) + "key.sign: 0\n", true},
      {"EVP_Digest", "sign_rsa: SHA-256 failed\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A fresh directory for each case, so side files from an earlier one cannot satisfy or break
    // the check at the end.
    test::TempDir dir;
    const ImageRun r = sign_image(c.call, dir.file("img"));
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.err, c.err);
    const uint8_t* h = r.img->mem + r.img->base;
    // The two ranges are given differently: the left one by its ends, 4 and 388, the right one by
    // offset and length, 388 - 4 = 384 bytes.
    EXPECT_EQ(Bytes(h + 4, h + 388), test::slice(r.templ, 4, 384));
    EXPECT_NE(Bytes(h + 808, h + 812), test::slice(r.templ, 808, 4));  // image_size was set
    EXPECT_EQ(std::filesystem::exists(dir.file("img.hashes")), c.side_files);
  }
}

}  // namespace
