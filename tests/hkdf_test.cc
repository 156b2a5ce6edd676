// HKDF-SHA256 against RFC 5869 and the openssl command-line tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "imagelib/crypto/aes.h"
#include "imagelib/crypto/aes_internal.h"
#include "tests/support/test_util.h"

namespace {

using test::Bytes;
using test::counting;
using test::hex_of;
using test::openssl_hkdf;

// The object is its PRK followed by the flag of a good extract: the wipe
// tests read it.
static_assert(sizeof(HKDF) == 33);
// This is the length of a SHA-256 output, and 33 is that plus one flag byte. The destructor test
// reads this many bytes from the start of the object's storage.
constexpr size_t kPrk = 32;

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Expects success, so a test of a refused length must call hkdf.expand itself. EXPECT_TRUE does
// not stop the helper: after a failure it still returns a buffer of len bytes.
Bytes expand(const HKDF& hkdf, const Bytes& info, size_t len) {
  Bytes out(len);
  EXPECT_TRUE(hkdf.expand(info.data(), info.size(), out.data(), out.size()));
  return out;
}

// --- RFC 5869 ---------------------------------------------------------------

const Bytes kIkm22 = Bytes(22, 0x0b);

TEST(HKDFRfc5869, Case1) {
  const Bytes salt = counting(0x00, 13), info = counting(0xf0, 10);
  HKDF hkdf(kIkm22.data(), kIkm22.size(), salt.data(), salt.size());
  EXPECT_EQ(hex_of(expand(hkdf, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(HKDFRfc5869, Case3EmptySaltAndInfo) {
  // RFC 5869 takes a missing salt as 32 zero bytes. HMAC pads a short key with zeros, so an empty
  // key gives the same PRK, and a null pointer with length 0 must be accepted.
  HKDF hkdf(kIkm22.data(), kIkm22.size(), nullptr, 0);
  EXPECT_EQ(hex_of(expand(hkdf, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The RFC's info has 80 bytes here, more than the 64 that expand uses, so the published output
// must not appear. 82 bytes take three blocks: 32 + 32 + 18.
TEST(HKDFRfc5869, Case2InfoIsCutToSixtyFourBytes) {
  const Bytes ikm = counting(0x00, 80), salt = counting(0x60, 80), info = counting(0xb0, 80);
  HKDF hkdf(ikm.data(), ikm.size(), salt.data(), salt.size());
  const Bytes okm = expand(hkdf, info, 82);
  EXPECT_NE(hex_of(okm),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
            "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
  // The first check shows that bytes 65 to 80 of the info have no effect, the second that what
  // remains is plain HKDF over the shortened info.
  EXPECT_EQ(okm, expand(hkdf, prefix(info, 64), 82));
  EXPECT_EQ(okm, openssl_hkdf(ikm, salt, prefix(info, 64), 82));
}

// --- Lengths and info -------------------------------------------------------

class HKDFExpand : public ::testing::Test {
 protected:
  const Bytes ikm_ = counting(0x20, 32);  // an ECDH x coordinate's size
  const Bytes salt_ = Bytes(8, 'S');
  // Members are initialized in the order of their declaration, so hkdf_ has to stay below ikm_ and
  // salt_, whose bytes it reads.
  HKDF hkdf_{ikm_.data(), ikm_.size(), salt_.data(), salt_.size()};
};

TEST_F(HKDFExpand, EveryLengthIsAPrefixOfTheLongestOutput) {
  const Bytes info(8, 'I');
  // A block T(i) does not depend on the requested length, so one reference of 8160 bytes serves
  // all the shorter lengths.
  const Bytes full = openssl_hkdf(ikm_, salt_, info, aes_internal::kHkdfMaxOutput);
  ASSERT_EQ(full.size(), aes_internal::kHkdfMaxOutput);
  // 32 is T(1) alone, 48 is T(1) and half of T(2), the last is 255 blocks.
  for (size_t len : {1u, 31u, 32u, 33u, 48u, 64u, 65u, 1000u, 8160u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(expand(hkdf_, info, len), prefix(full, len));
  }
}

TEST_F(HKDFExpand, InfoOfEverySizeUpToTheCutMatchesOpensslTool) {
  for (size_t info_len : {0u, 1u, 63u, 64u}) {
    SCOPED_TRACE(info_len);
    const Bytes info = counting(0x80, info_len);
    // 48 bytes reach into T(2), whose HMAC input has T(1) before the info, so both layouts of the
    // input are compared at each info size.
    EXPECT_EQ(expand(hkdf_, info, 48), openssl_hkdf(ikm_, salt_, info, 48));
  }
}

TEST_F(HKDFExpand, LongInfoActsAsItsFirstSixtyFourBytes) {
  const Bytes info = counting(0x01, 100);
  EXPECT_EQ(expand(hkdf_, info, 48), expand(hkdf_, prefix(info, 64), 48));
  // The 64th byte must still count: a cut at 63 would pass the line above but fail here.
  EXPECT_NE(expand(hkdf_, info, 48), expand(hkdf_, prefix(info, 63), 48));
}

TEST_F(HKDFExpand, ZeroLengthWritesNothing) {
  const Bytes info(8, 'I');
  Bytes out(8, 0xA5);
  EXPECT_TRUE(hkdf_.expand(info.data(), info.size(), out.data(), 0));
  EXPECT_EQ(out, Bytes(8, 0xA5));
  EXPECT_TRUE(hkdf_.expand(info.data(), info.size(), nullptr, 0));
}

TEST_F(HKDFExpand, EveryCallStartsAgainFromTheFirstBlock) {
  const Bytes info(8, 'I');
  const Bytes first = expand(hkdf_, info, 48);
  // Another info and length come between the two equal calls, so a block or counter kept from the
  // previous call would change the last result.
  expand(hkdf_, counting(0, 64), 100);
  EXPECT_EQ(expand(hkdf_, info, 48), first);
}

// The limit is 255 x 32 = 8160 bytes, because the block counter is one byte. Asking for 8200
// returns false, yet the first 8160 bytes are the right output and the last 40 are zeroed. The
// 0xA5 filling makes bytes that were left alone visible.
TEST_F(HKDFExpand, BeyondTwoHundredFiftyFiveBlocksIsZeroed) {
  const Bytes info(8, 'I');
  const size_t max = aes_internal::kHkdfMaxOutput;
  Bytes out(max + 40, 0xA5);
  EXPECT_FALSE(hkdf_.expand(info.data(), info.size(), out.data(), out.size()));
  EXPECT_EQ(prefix(out, max), expand(hkdf_, info, max));
  EXPECT_TRUE(std::all_of(out.begin() + max, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(HKDFExtract, SaltsAroundTheHmacBlockSizeMatchOpensslTool) {
  // HMAC hashes keys longer than its 64-byte block first.
  const Bytes ikm = counting(0x40, 20), info(8, 'I');
  for (size_t salt_len : {1u, 64u, 65u, 200u}) {
    SCOPED_TRACE(salt_len);
    const Bytes salt = counting(0x10, salt_len);
    HKDF hkdf(ikm.data(), ikm.size(), salt.data(), salt.size());
    EXPECT_EQ(expand(hkdf, info, 48), openssl_hkdf(ikm, salt, info, 48));
  }
}

// --- Wiping -----------------------------------------------------------------

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(HKDFWipe, DestructorZeroesThePrk) {
  alignas(HKDF) std::array<uint8_t, sizeof(HKDF)> storage;
  // The object is built in storage that the test owns, so its bytes can still be read after the
  // destructor, which must then be called by hand.
  auto* hkdf = new (storage.data()) HKDF(kIkm22.data(), kIkm22.size(), nullptr, 0);
  // RFC 5869 case 3's PRK.
  EXPECT_EQ(hex_of(Bytes(storage.begin(), storage.begin() + kPrk)),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  hkdf->~HKDF();
  EXPECT_TRUE(all_zero(storage.data(), storage.size()));
}

// Extracts a PRK and then throws, so the member is destroyed by the unwinding.
struct ThrowsAfterExtract {
  HKDF hkdf;
  // The member is complete when the body throws, so the language destroys it, while the destructor
  // of ThrowsAfterExtract itself does not run.
  ThrowsAfterExtract() : hkdf(kIkm22.data(), kIkm22.size(), nullptr, 0) {
    throw std::runtime_error("after extract");
  }
};

TEST(HKDFWipe, ExceptionPassingZeroesThePrk) {
  // Equal sizes mean that the member fills the struct, so no padding keeps the 0x55 filling and
  // spoils the check for zeros.
  static_assert(sizeof(ThrowsAfterExtract) == sizeof(HKDF));
  alignas(ThrowsAfterExtract) std::array<uint8_t, sizeof(ThrowsAfterExtract)> storage;
  storage.fill(0x55);
  EXPECT_THROW(new (storage.data()) ThrowsAfterExtract, std::runtime_error);
  EXPECT_TRUE(all_zero(storage.data(), storage.size()));
}

}  // namespace
