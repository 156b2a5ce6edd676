// sha256: the digest of a buffer, or false when OpenSSL cannot make one.

#include "imagelib/crypto/sha256.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_util.h"

namespace {

TEST(Sha256, MatchesTheKnownDigests) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 8));
    uint8_t out[32];
    ASSERT_TRUE(sha256(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(), out));
    EXPECT_EQ(test::hex_of(out, sizeof out), c.digest);
  }
}

// In a fresh process with only the null provider active: its exit status
// says whether a digest came out.
[[noreturn]] void digest_with_the_null_provider() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OSSL_PROVIDER_load(nullptr, "null");
  const uint8_t data[3] = {'a', 'b', 'c'};
  uint8_t out[32];
  // Not exit(): the leak check would take the loaded provider for a leak.
  _exit(sha256(data, sizeof data, out) ? 0 : 3);
}

TEST(Sha256, FailsWhereNoProviderCanDigest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(digest_with_the_null_provider(), testing::ExitedWithCode(3), "");
}

}  // namespace
