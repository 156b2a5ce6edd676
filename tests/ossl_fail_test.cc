// OpenSSL calls made to fail on demand: HKDF, AES-128-CTR and the sealed-blob
// operations must report the failure and never hand out output made from a
// zero key or a zeroed payload as if it were good.
//
// The test binary defines EVP_MAC_init and EVP_CipherUpdate itself; they pass
// every call on to libcrypto's own (found with RTLD_NEXT) unless a failure is
// armed. Only the calls the library makes are counted: HMAC calls for the MAC
// and AES-128-CTR updates for the cipher, so that the random generator's own
// cipher calls inside libcrypto never take an armed failure.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "imagelib/crypto/aes.h"
#include "imagelib/crypto/ecdh.h"
#include "tests/support/test_util.h"

namespace {

// Fails the n-th counted call from the moment it is armed (1: the next one).
struct Trap {
  int countdown = 0;  // 0: disarmed
  bool fired = false;

  bool take() {
    if (countdown == 0 || --countdown != 0) return false;
    fired = true;
    return true;
  }
};

Trap mac_init_trap;
Trap cipher_update_trap;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_hmac(EVP_MAC_CTX* ctx) {
  const EVP_MAC* mac = ctx != nullptr ? EVP_MAC_CTX_get0_mac(ctx) : nullptr;
  return mac != nullptr && EVP_MAC_is_a(mac, "HMAC");
}

bool is_aes_128_ctr(EVP_CIPHER_CTX* ctx) {
  return ctx != nullptr && EVP_CIPHER_CTX_get_nid(ctx) == NID_aes_128_ctr;
}

}  // namespace

extern "C" int EVP_MAC_init(EVP_MAC_CTX* ctx, const unsigned char* key, size_t keylen,
                            const OSSL_PARAM params[]) {
  static const auto next = real<decltype(&EVP_MAC_init)>("EVP_MAC_init");
  if (is_hmac(ctx) && mac_init_trap.take()) return 0;
  return next(ctx, key, keylen, params);
}

extern "C" int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                                const unsigned char* in, int inl) {
  static const auto next = real<decltype(&EVP_CipherUpdate)>("EVP_CipherUpdate");
  if (is_aes_128_ctr(ctx) && cipher_update_trap.take()) return 0;
  return next(ctx, out, outl, in, inl);
}

namespace {

using test::Bytes;
using test::counting;
using test::slice;

// Arms a trap for the lifetime of the guard.
class Armed {
 public:
  Armed(Trap& trap, int nth) : trap_(trap) { trap_ = Trap{nth, false}; }
  ~Armed() { trap_ = Trap{}; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  bool fired() const { return trap_.fired; }

 private:
  Trap& trap_;
};

// What a call made with one of its counted OpenSSL calls failing returned
// and printed; the failure must have been taken.
struct Failed {
  int result;
  std::string err;
};

template <typename Call>
Failed with_failure(Trap& trap, int nth, Call call) {
  testing::internal::CaptureStderr();
  int result;
  {
    Armed armed(trap, nth);
    result = call();
    EXPECT_TRUE(armed.fired());
  }
  return {result, testing::internal::GetCapturedStderr()};
}

bool all_zero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

std::string key_file(const std::string& name) { return FIXTURES_DIR "/keys/" + name; }

Bytes hmac(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                 out.data(), &len),
            nullptr);
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The blob keys an extract that failed and left a zero PRK would give: the
// keys anyone can compute.
Bytes keys_from_zero_prk() {
  const Bytes prk(32, 0), info(seal_info, seal_info + sizeof seal_info);
  const Bytes t1 = hmac(prk, cat(info, {1}));
  const Bytes t2 = hmac(prk, cat(cat(t1, info), {2}));
  return slice(cat(t1, t2), 0, 48);
}

TEST(HKDFFailure, FailedHmacGivesZerosAndFalse) {
  const Bytes ikm = counting(1, 32), salt(8, 'S'), info(8, 'I');
  const struct {
    const char* name;
    int nth;  // the failing HMAC: 1 the extract, 2 and 3 the expand blocks
  } cases[] = {{"extract", 1}, {"first block", 2}, {"second block", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(48, 0xA5), again(48, 0xA5);
    {
      Armed armed(mac_init_trap, c.nth);
      HKDF hkdf(ikm.data(), ikm.size(), salt.data(), salt.size());
      EXPECT_EQ(hkdf.ok(), c.nth != 1);
      EXPECT_FALSE(hkdf.expand(info.data(), info.size(), out.data(), out.size()));
      EXPECT_TRUE(armed.fired());
      // A failed extract is remembered; a failed expand step is not.
      EXPECT_EQ(hkdf.expand(info.data(), info.size(), again.data(), again.size()), c.nth != 1);
      EXPECT_EQ(all_zero(again), c.nth == 1);
    }
    EXPECT_TRUE(all_zero(out));
  }
}

class BlobFailure : public testing::Test {
 protected:
  // A blob for recipient a_: its point, then prefix and plaintext, then room for the tag.
  Bytes plain_blob(size_t len) const {
    Bytes blob = counting(0x30, len, 3);
    Bytes point(65);
    EXPECT_EQ(a_.export_public_key(point.data()), 65u);
    std::copy(point.begin(), point.end(), blob.begin());
    return blob;
  }

  ECDH a_{key_file("p256_a.pem")};
  ECDH b_{key_file("p256_b.pem")};
};

TEST_F(BlobFailure, DeriveKeysFailsWhenTheExtractFails) {
  Bytes point(65);
  ASSERT_EQ(b_.export_public_key(point.data()), 65u);
  Bytes keys(48, 0xA5);
  const Failed f = with_failure(mac_init_trap, 1, [&] {
    return a_.derive_keys(point.data(), keys.data(), keys.size(), seal_salt, sizeof seal_salt,
                          seal_info, sizeof seal_info);
  });
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.err, "ECDH: cannot derive keys\n");
  EXPECT_TRUE(all_zero(keys));
  EXPECT_TRUE(a_.derive_keys(point.data(), keys.data(), keys.size(), seal_salt, sizeof seal_salt,
                             seal_info, sizeof seal_info));
  EXPECT_FALSE(all_zero(keys));
}

TEST_F(BlobFailure, SealingFailsWhenKeysOrCipherFail) {
  const size_t len = 140, clear_len = 7;
  struct Case {
    const char* name;
    Trap& trap;
    std::string message;
    bool point_replaced;
  } cases[] = {
      {"extract", mac_init_trap, "ECDH: cannot derive keys\n", false},
      {"counter mode", cipher_update_trap, "ECDH: cannot encrypt the payload\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plain = plain_blob(len);
    Bytes blob = plain;
    const Failed f = with_failure(
        c.trap, 1, [&] { return b_.in_place_encrypt(blob.data(), blob.size(), clear_len); });
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.err, c.message);
    if (c.point_replaced) {
      EXPECT_TRUE(all_zero(slice(blob, 65 + clear_len, len - 65 - clear_len)));
    } else {
      EXPECT_EQ(blob, plain);
    }
    // Whatever is left, it does not open as a sealed blob.
    testing::internal::CaptureStderr();
    EXPECT_EQ(a_.in_place_decrypt(blob.data(), blob.size(), clear_len), -1);
    testing::internal::GetCapturedStderr();
  }
}

// A blob forged under the keys of a zero PRK must not open when the extract fails.
TEST_F(BlobFailure, OpeningFailsWhenTheExtractFails) {
  const size_t len = 130, clear_len = 5;
  Bytes blob = counting(0x11, len, 5);
  Bytes point(65);
  ASSERT_EQ(b_.export_public_key(point.data()), 65u);
  std::copy(point.begin(), point.end(), blob.begin());
  const Bytes keys = keys_from_zero_prk();
  const Bytes tag = hmac(slice(keys, 16, 32), slice(blob, 65, len - 97));
  std::copy(tag.begin(), tag.end(), blob.end() - 32);
  const Bytes forged = blob;

  const Failed f = with_failure(
      mac_init_trap, 1, [&] { return a_.in_place_decrypt(blob.data(), blob.size(), clear_len); });
  EXPECT_EQ(f.err, "ECDH: cannot derive keys\n");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(blob, forged);
}

// A good blob whose decryption fails: no size line, -1, and the payload as
// received or zeroed, never reported as opened.
TEST_F(BlobFailure, OpeningFailsWhenTheCipherFails) {
  const size_t len = 150, clear_len = 9, payload = len - 97 - clear_len;
  Bytes blob = plain_blob(len);
  ASSERT_EQ(b_.in_place_encrypt(blob.data(), blob.size(), clear_len), static_cast<int>(len));
  const Bytes sealed = blob;

  const Failed f = with_failure(cipher_update_trap, 1, [&] {
    return a_.in_place_decrypt(blob.data(), blob.size(), clear_len);
  });
  EXPECT_EQ(f.err, "ECDH: cannot decrypt the payload\n");
  EXPECT_EQ(f.result, -1);
  const Bytes left = slice(blob, 65 + clear_len, payload);
  EXPECT_TRUE(left == slice(sealed, 65 + clear_len, payload) || all_zero(left));
  EXPECT_EQ(slice(blob, 0, 65 + clear_len), slice(sealed, 0, 65 + clear_len));
}

TEST(CtrFailure, FailedUpdateZeroesTheBuffer) {
  AES128 aes;
  const Bytes key = counting(7, 16);
  aes.set_key(key.data());
  Bytes buf = counting(1, 40);
  {
    Armed armed(cipher_update_trap, 1);
    EXPECT_FALSE(aes.ctr_in_place(buf.data(), buf.size()));
    EXPECT_TRUE(armed.fired());
  }
  EXPECT_TRUE(all_zero(buf));
  EXPECT_TRUE(aes.ctr_in_place(buf.data(), buf.size()));
  EXPECT_FALSE(all_zero(buf));
}

}  // namespace
