// AES128 against published vectors and the openssl command-line tool.

#include "imagelib/crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imagelib/crypto/aes_internal.h"
#include "tests/support/test_util.h"

namespace {

using test::Bytes;
using test::hex_of;
using test::run_capture;
using test::TempDir;
using test::unhex;
using test::write_file;

// The key holder is its key bytes and nothing else: the wipe tests read them.
static_assert(sizeof(AES128) == 16);

// The standard fixes the sequence of mt19937, so the same n and seed give the same bytes on every
// run and a failure can be repeated. Each byte is the low eight bits of one output.
Bytes pseudo_random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Kept as text because the openssl command line takes the key in hex; unhex makes the bytes for
// the library calls.
const std::string kRfcKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";

// --- Single blocks ----------------------------------------------------------

struct BlockVector {
  const char* name;
  // Key and blocks are 32 hex digits each, in lower case because the results of hex_of are
  // compared with them as strings.
  const char* key;
  const char* plain;
  const char* cipher;
};

const BlockVector kBlockVectors[] = {
    {"fips197_c1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"sp800_38a_ecb_1", "2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"sp800_38a_ecb_2", "2b7e151628aed2a6abf7158809cf4f3c", "ae2d8a571e03ac9c9eb76fac45af8e51",
     "f5d3d58503b9699de785895a96fdbaaf"},
    {"sp800_38a_ecb_3", "2b7e151628aed2a6abf7158809cf4f3c", "30c81c46a35ce411e5fbc1191a0a52ef",
     "43b1cd7f598ece23881b00e3ed030688"},
    {"sp800_38a_ecb_4", "2b7e151628aed2a6abf7158809cf4f3c", "f69f2445df4f9b17ad2b417be66c3710",
     "7b0c785e27e8ad3f8223207104725dd4"},
};

TEST(AES128Block, EncryptsAndDecryptsPublishedVectors) {
  // One holder re-keyed for every vector, as callers with several keys do.
  AES128 aes;
  for (const auto& v : kBlockVectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = unhex(v.key), plain = unhex(v.plain), cipher = unhex(v.cipher);
    aes.set_key(key.data());
    uint8_t out[16];
    aes.encrypt_block(plain.data(), out);
    EXPECT_EQ(hex_of(out, 16), v.cipher);
    // Starts from the published cipher text, not from the block just encrypted, so that matching
    // mistakes in the two directions cannot cancel out.
    aes.decrypt_block(cipher.data(), out);
    EXPECT_EQ(hex_of(out, 16), v.plain);
  }
}

TEST(AES128Block, InputAndOutputMayBeTheSameBlock) {
  const BlockVector& v = kBlockVectors[0];
  AES128 aes;
  const Bytes key = unhex(v.key);
  aes.set_key(key.data());
  Bytes block = unhex(v.plain);
  // Overwrites the plain text with the cipher text, which the decryption below then takes as its
  // input, again in place.
  aes.encrypt_block(block.data(), block.data());
  EXPECT_EQ(hex_of(block), v.cipher);
  aes.decrypt_block(block.data(), block.data());
  EXPECT_EQ(hex_of(block), v.plain);
}

// --- Counter mode -----------------------------------------------------------

class AES128Ctr : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so no test sees a holder that another one has
  // used.
  void SetUp() override { aes_.set_key(key_.data()); }

  // The same transform by the openssl tool, from a zero counter block.
  Bytes openssl_ctr(const Bytes& data) {
    const std::string in = dir_.file("ctr.in");
    write_file(in, data);
    // Without -out the tool writes the raw result to standard output. Counter mode adds no
    // padding, so the result is as long as the input.
    return run_capture("openssl enc -aes-128-ctr -K " + hex_of(key_) +
                       " -iv 00000000000000000000000000000000 -in " + in);
  }

  const Bytes key_ = unhex("000102030405060708090a0b0c0d0e0f");
  AES128 aes_;
  TempDir dir_;
};

TEST_F(AES128Ctr, MatchesOpensslTool) {
  // Around the block edge and over many blocks.
  for (size_t len : {1u, 15u, 16u, 17u, 20u, 1000u}) {
    SCOPED_TRACE(len);
    // The length doubles as the seed. 15, 16 and 17 bytes end just before, on and just after the
    // first block edge; 1000 bytes are 62 whole blocks and 8 bytes more.
    const Bytes plain = pseudo_random(len, static_cast<unsigned>(len));
    Bytes buf = plain;
    EXPECT_TRUE(aes_.ctr_in_place(buf.data(), buf.size()));
    EXPECT_EQ(hex_of(buf), hex_of(openssl_ctr(plain)));
  }
}

TEST_F(AES128Ctr, ZeroLengthLeavesBufferUnchanged) {
  // A nonzero fill, so that a stray write of zeros would show as well.
  Bytes buf(16, 0xA5);
  EXPECT_TRUE(aes_.ctr_in_place(buf.data(), 0));
  EXPECT_EQ(buf, Bytes(16, 0xA5));
  // With no bytes to process, a null pointer has to be accepted too.
  EXPECT_TRUE(aes_.ctr_in_place(nullptr, 0));
}

TEST_F(AES128Ctr, CounterRestartsOnEveryCall) {
  const Bytes plain = pseudo_random(100, 7);
  Bytes first = plain, second = plain;
  ASSERT_TRUE(aes_.ctr_in_place(first.data(), first.size()));
  ASSERT_TRUE(aes_.ctr_in_place(second.data(), second.size()));
  // Had the counter run on after the first call, the second buffer would have met later keystream
  // blocks and come out different.
  EXPECT_EQ(first, second);
  // Rules out a transform that does nothing, which the comparison above would let through.
  EXPECT_NE(first, plain);
  // Counter mode xors with the keystream, so the same call undoes itself, provided that it starts
  // from the same counter again.
  ASSERT_TRUE(aes_.ctr_in_place(first.data(), first.size()));
  EXPECT_EQ(first, plain);
}

TEST_F(AES128Ctr, PartialBlockUsesLeadingKeystreamBytes) {
  // Keystream blocks are encryptions of counters 0 and 1 (big-endian).
  uint8_t counter[16] = {}, ks0[16], ks1[16];
  aes_.encrypt_block(counter, ks0);
  // The last byte is the lowest one of a big-endian counter, so the block now holds 1.
  counter[15] = 1;
  aes_.encrypt_block(counter, ks1);

  // Encrypting zeros lays the keystream bare, since 0 xor k is k. The 20 bytes take all 16 of ks0
  // and the first 4 of ks1.
  Bytes buf(20, 0);
  ASSERT_TRUE(aes_.ctr_in_place(buf.data(), buf.size()));
  Bytes expected(20);
  std::copy(ks0, ks0 + 16, expected.begin());
  std::copy(ks1, ks1 + 4, expected.begin() + 16);
  EXPECT_EQ(hex_of(buf), hex_of(expected));
}

// --- CMAC -------------------------------------------------------------------

// RFC 4493 section 4: AES-CMAC over the prefixes of one message.
TEST(AES128Cmac, CmacStepReproducesRfc4493Examples) {
  const Bytes key = unhex(kRfcKeyHex);
  const Bytes msg = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const struct {
    // CMAC pads a partial or missing last block and mixes in a different subkey than for a full
    // one. Lengths 16 and 64 end on a full block, 40 leaves 8 bytes over, and 0 has no block at
    // all.
    size_t len;
    const char* tag;
  } kExamples[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  for (const auto& ex : kExamples) {
    SCOPED_TRACE(ex.len);
    uint8_t tag[16];
    EXPECT_TRUE(aes_internal::cmac_aes128(key.data(), msg.data(), ex.len, tag));
    EXPECT_EQ(hex_of(tag, 16), ex.tag);
  }
}

TEST(AES128Cmac, TagsTheSha256DigestLikeOpensslTool) {
  const Bytes key = unhex(kRfcKeyHex);
  AES128 aes;
  aes.set_key(key.data());
  TempDir dir;
  const std::string msg_file = dir.file("msg"), digest_file = dir.file("digest");
  for (size_t len : {0u, 3u, 32u, 1000u}) {
    SCOPED_TRACE(len);
    const Bytes msg = pseudo_random(len, static_cast<unsigned>(len) + 100);
    write_file(msg_file, msg);
    // The expected tag is made in two steps, the digest first and then its CMAC, where cmac_sha256
    // takes one call. -binary matters: the tag must cover the 32 raw digest bytes, not their hex
    // text.
    write_file(digest_file, run_capture("openssl dgst -sha256 -binary " + msg_file));
    const Bytes expected =
        run_capture("openssl mac -binary -cipher AES-128-CBC -macopt hexkey:" + kRfcKeyHex +
                    " -in " + digest_file + " CMAC");
    uint8_t tag[16];
    aes.cmac_sha256(msg.data(), msg.size(), tag);
    EXPECT_EQ(hex_of(tag, 16), hex_of(expected));
  }
}

TEST(AES128Cmac, EmptyMessageTagsTheDigestOfNothing) {
  const Bytes key = unhex(kRfcKeyHex);
  AES128 aes;
  aes.set_key(key.data());
  uint8_t tag[16], of_digest[16], digest[32];
  aes.cmac_sha256(nullptr, 0, tag);
  // Rebuilds the expected tag from its two parts, so this case needs no run of the tool.
  SHA256(nullptr, 0, digest);
  ASSERT_TRUE(aes_internal::cmac_aes128(key.data(), digest, sizeof digest, of_digest));
  EXPECT_EQ(hex_of(tag, 16), hex_of(of_digest, 16));
  // Not the CMAC of the empty string (RFC 4493 example 1).
  EXPECT_NE(hex_of(tag, 16), "bb1d6929e95937287fa37d129b756746");
}

// --- Wiping -----------------------------------------------------------------

const uint8_t kSecret[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(AES128Wipe, DestructorZeroesTheKey) {
  // The test owns this storage, so the bytes can still be examined once the object in it is gone.
  // A plain byte array has no alignment of its own to rely on, hence the alignas.
  alignas(AES128) std::array<uint8_t, sizeof(AES128)> storage;
  auto* aes = new (storage.data()) AES128;
  aes->set_key(kSecret);
  // Shows that the key really lies in the storage before the wipe. No byte of kSecret is zero, so
  // the check after the destructor cannot pass on a byte that was zero all along.
  ASSERT_TRUE(std::equal(storage.begin(), storage.end(), kSecret));
  // An object made by placement new is not destroyed by itself, so this explicit call is its one
  // destruction.
  aes->~AES128();
  EXPECT_TRUE(all_zero(storage.data(), storage.size()));
}

// Holds a key and throws once it is set, so the key member is destroyed by
// the unwinding exception.
struct ThrowsAfterKeying {
  // Already complete when the constructor's body throws, so its destructor runs, while that of
  // ThrowsAfterKeying does not.
  AES128 aes;
  explicit ThrowsAfterKeying(const uint8_t* key) {
    aes.set_key(key);
    throw std::runtime_error("after keying");
  }
};

TEST(AES128Wipe, ExceptionPassingZeroesTheKey) {
  // Equal sizes mean that there is no padding, so each byte checked below belongs to the key
  // holder.
  static_assert(sizeof(ThrowsAfterKeying) == sizeof(AES128));
  alignas(ThrowsAfterKeying) std::array<uint8_t, sizeof(ThrowsAfterKeying)> storage;
  // Makes sure that the storage does not hold zeros by chance, which would let the final check
  // pass without any wipe.
  storage.fill(0x55);
  // When the constructor throws, the matching placement delete does nothing, so the storage stays
  // as the key's destructor left it.
  EXPECT_THROW(new (storage.data()) ThrowsAfterKeying(kSecret), std::runtime_error);
  EXPECT_TRUE(all_zero(storage.data(), storage.size()));
}

}  // namespace
