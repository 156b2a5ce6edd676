// PublicKey's ravlet paths on the real libusb against simulated ravlets
// (umockdev): signing with a key only the ravlet holds, storing a key and
// signing with it, and no ravlet that holds the key. The signatures verify with openssl
// once their Montgomery conversion is undone in Python.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/crypto/publickey.h"
#include "imagelib/image/image.h"
#include "imagelib/ravlet/ravlet_signer.h"
#include "tests/helpers/random_bytes.h"
#include "tests/helpers/rsa_ref.h"
#include "tests/ravletsim/ravlet_harness.h"
#include "tests/support/test_util.h"

namespace {

using ravlet_test::fixture_key;
using ravlet_test::fixture_path;
using test::Bytes;

const std::string kData = "image hashes to be signed";

Bytes data_bytes() { return Bytes(kData.begin(), kData.end()); }

// PublicKey::sign over kData with the key file; the value's hex is the out text.
int sign_data(const std::string& key_path, std::string& out) {
  RavletSigner ravlet;
  PublicKey key(key_path, &ravlet);
  BIGNUM* const mine = BN_new();
  BIGNUM* slot = mine;
  const int rc = key.sign(reinterpret_cast<const uint8_t*>(kData.data()), kData.size(), &slot);
  if (slot != mine) {
    out = rsa_ref::bn_hex(slot);
    BN_free(slot);
  } else {
    out = "untouched";
  }
  BN_free(mine);
  return rc;
}

class RavletPaths : public testing::Test {
 protected:
  test::TempDir home_;
};

TEST_F(RavletPaths, SignsWithTheKeyTheRavletHolds) {
  auto bed = ravlet_test::plug_in({fixture_key("key_a")});
  ASSERT_TRUE(bed);
  const std::string pub = fixture_path("key_a.pub.pem");
  const auto run = ravlet_test::run_child([&](std::string& out) { return sign_data(pub, out); },
                                          ravlet_test::typing({"123456"}), home_.path());
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, 1) << run.err;
  EXPECT_EQ(run.err, "ravlet signing..Ravlet.sign: 1\n");
  EXPECT_TRUE(rsa_ref::openssl_verifies(pub, data_bytes(), rsa_ref::unmont(pub, run.out)));
}

TEST_F(RavletPaths, StoredKeySignsAfterwards) {
  auto bed = ravlet_test::plug_in({fixture_key("key_a")});
  ASSERT_TRUE(bed);
  const auto store = ravlet_test::run_child(
      [](std::string&) { return store_in_ravlet(PublicKey(rsa_ref::key_file("rsa2048_e3.pem"))); },
      {}, home_.path());
  ASSERT_TRUE(store.finished) << store.err;
  EXPECT_EQ(store.result, 0) << store.err;

  const std::string pub = rsa_ref::key_file("rsa2048_e3_pub.pem");
  const auto run = ravlet_test::run_child([&](std::string& out) { return sign_data(pub, out); },
                                          ravlet_test::typing({"123456"}), home_.path());
  EXPECT_EQ(run.result, 1) << run.err;
  EXPECT_TRUE(rsa_ref::openssl_verifies(pub, data_bytes(), rsa_ref::unmont(pub, run.out)));
}

TEST_F(RavletPaths, NoRavletThatHoldsTheKey) {
  // None on the bus, and one that holds another key.
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other);
    auto bed = other ? ravlet_test::plug_in({fixture_key("key_b")}) : ravlet_test::plug_in({});
    ASSERT_TRUE(bed);
    const auto run = ravlet_test::run_child(
        [](std::string& out) { return sign_data(fixture_path("key_a.pub.pem"), out); }, {},
        home_.path());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.err, "ravlet signing..Ravlet.sign: -1\n");
    EXPECT_EQ(run.out, "untouched");
  }
}

// No ravlet reached is -1, as for every other failure to talk to one; a
// ravlet that refuses a part of the key is 1.
TEST_F(RavletPaths, StoreInRavletSaysWhetherARavletWasReached) {
  const struct {
    const char* name;
    std::vector<ravletsim::KeyConfig> keys;
    int result;
  } cases[] = {
      {"no ravlet", {}, -1},
      {"a ravlet that refuses", {fixture_key("key_a")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bed = ravlet_test::plug_in(c.keys);
    ASSERT_TRUE(bed);
    // rsa2048.pem's exponent of three bytes is the part the ravlet refuses.
    const auto store = ravlet_test::run_child(
        [](std::string&) { return store_in_ravlet(PublicKey(rsa_ref::key_file("rsa2048.pem"))); },
        {}, home_.path());
    ASSERT_TRUE(store.finished) << store.err;
    EXPECT_EQ(store.result, c.result) << store.err;
  }
}

// sign_rsa through the ravlet: the whole signature, or the template's when no
// ravlet holds the key.
int sign_image(const std::string& pub, const Bytes& templ, std::string& out) {
  auto img = std::make_unique<Image>();
  if (!img->load_elf(FIXTURES_DIR "/elf/arm.elf")) return -100;
  RavletSigner ravlet;
  PublicKey key(pub, &ravlet);
  const SignedHeader header = signed_header::decode(templ.data());
  const uint8_t fuses[512] = {1}, info[512] = {2};
  const bool ok = img->sign_rsa(key, header, fuses, info, "");
  out.assign(reinterpret_cast<const char*>(img->mem + img->base), 1024);
  return ok ? 1 : 0;
}

TEST_F(RavletPaths, SignRsaWithAndWithoutTheRavlet) {
  const Bytes templ = test::random_bytes(1024, 3);
  const std::string pub = fixture_path("key_a.pub.pem");
  for (const bool holds_key : {true, false}) {
    SCOPED_TRACE(holds_key);
    auto bed = ravlet_test::plug_in({fixture_key(holds_key ? "key_a" : "key_b")});
    ASSERT_TRUE(bed);
    const auto run =
        ravlet_test::run_child([&](std::string& out) { return sign_image(pub, templ, out); },
                               ravlet_test::typing({"123456"}), home_.path());
    ASSERT_TRUE(run.finished) << run.err;
    ASSERT_EQ(run.out.size(), 1024u);
    const Bytes header(run.out.begin(), run.out.end());
    if (!holds_key) {
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.err, "ravlet signing..Ravlet.sign: -1\nkey.sign: -1\n");
      EXPECT_EQ(test::slice(header, 4, 384), test::slice(templ, 4, 384));
      continue;
    }
    EXPECT_EQ(run.result, 1) << run.err;
    // The signed message, rebuilt from the signed image and the two blocks.
    Bytes be(384);
    for (size_t i = 0; i < 384; ++i) be[383 - i] = header[4 + i];
    const Bytes sig = rsa_ref::unmont(pub, test::hex_of(be));
    const uint8_t fuses[512] = {1}, info[512] = {2};
    auto img = std::make_unique<Image>();
    ASSERT_TRUE(img->load_elf(FIXTURES_DIR "/elf/arm.elf"));
    memcpy(img->mem + img->base, header.data(), 1024);
    Bytes hashes;
    for (const Bytes& part : {Bytes(img->mem + img->base + 392, img->mem + img->high),
                              Bytes(fuses, fuses + 512), Bytes(info, info + 512)}) {
      const Bytes digest = rsa_ref::sha256sum(part);
      hashes.insert(hashes.end(), digest.begin(), digest.end());
    }
    EXPECT_TRUE(rsa_ref::openssl_verifies(pub, hashes, sig));
  }
}

}  // namespace
