// The signed header's codec: every field at its place in the bytes (the
// numbers here are the layout's, written out again), and the header of a
// signed fixture decoded to its known values and encoded back to the very
// same bytes.

#include "imagelib/image/signed_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/test_util.h"

namespace {

using test::Bytes;

constexpr size_t kHeader = 1024;

Bytes bytes_of(const SignedHeader& h) {
  Bytes b(kHeader);
  signed_header::encode(h, b.data());
  return b;
}

SignedHeader zero_header() {
  const Bytes zeros(kHeader, 0);
  return signed_header::decode(zeros.data());
}

using H = SignedHeader&;

struct PlaceCase {
  const char* name;
  std::function<void(H)> set;
  size_t at;
  Bytes bytes;  // what lands there; every other byte stays 0
};

const PlaceCase kPlaces[] = {
    {"head", [](H h) { memcpy(h.head, "\x01\x02\x03\x04", 4); }, 0, {1, 2, 3, 4}},
    {"signature word 0", [](H h) { h.signature[0] = 0x11223344; }, 4, {0x44, 0x33, 0x22, 0x11}},
    {"signature word 95", [](H h) { h.signature[95] = 0xA1B2C3D4; }, 384, {0xD4, 0xC3, 0xB2, 0xA1}},
    {"img_hash_word", [](H h) { memcpy(h.img_hash_word, "\xde\xad", 2); }, 388, {0xDE, 0xAD}},
    {"reserved0 first", [](H h) { h.reserved0[0] = 0x5A; }, 392, {0x5A}},
    {"reserved0 last", [](H h) { h.reserved0[27] = 0x5B; }, 419, {0x5B}},
    {"key_n0inv", [](H h) { h.key_n0inv = 0x01020304; }, 420, {4, 3, 2, 1}},
    {"modulus word 0", [](H h) { h.key_modulus[0] = 0x0A0B0C0D; }, 424, {0x0D, 0x0C, 0x0B, 0x0A}},
    {"modulus word 95", [](H h) { h.key_modulus[95] = 0x80000001; }, 804, {0x01, 0, 0, 0x80}},
    {"image_size", [](H h) { h.image_size = 0x1F800; }, 808, {0x00, 0xF8, 0x01, 0x00}},
    {"reserved1 first", [](H h) { h.reserved1[0] = 0x61; }, 812, {0x61}},
    {"reserved1 last", [](H h) { h.reserved1[87] = 0x62; }, 899, {0x62}},
    {"ecdsa_type", [](H h) { h.ecdsa_type = 1; }, 900, {1, 0, 0, 0}},
    {"ecdsa_r word 0", [](H h) { h.ecdsa_r.a[0] = 0xC0FFEE01; }, 904, {0x01, 0xEE, 0xFF, 0xC0}},
    {"ecdsa_r word 7", [](H h) { h.ecdsa_r.a[7] = 0x7F000002; }, 932, {0x02, 0, 0, 0x7F}},
    {"ecdsa_s word 0", [](H h) { h.ecdsa_s.a[0] = 0x00ABCD03; }, 936, {0x03, 0xCD, 0xAB, 0x00}},
    {"ecdsa_s word 7", [](H h) { h.ecdsa_s.a[7] = 0x12345678; }, 964, {0x78, 0x56, 0x34, 0x12}},
    {"reserved2 first", [](H h) { h.reserved2[0] = 0x71; }, 968, {0x71}},
    {"reserved2 last", [](H h) { h.reserved2[19] = 0x72; }, 987, {0x72}},
    {"reserved3 first", [](H h) { h.reserved3[0] = 0x81; }, 992, {0x81}},
    {"reserved3 last", [](H h) { h.reserved3[23] = 0x82; }, 1015, {0x82}},
    {"fuses_hash_word", [](H h) { memcpy(h.fuses_hash_word, "\x91\x92", 2); }, 1016, {0x91, 0x92}},
    {"info_hash_word", [](H h) { memcpy(h.info_hash_word + 2, "\xa3", 1); }, 1022, {0xA3}},
};

TEST(SignedHeaderCodec, EachFieldLandsAtItsPlace) {
  for (const PlaceCase& c : kPlaces) {
    SCOPED_TRACE(c.name);
    SignedHeader h = zero_header();
    c.set(h);
    Bytes expected(kHeader, 0);
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + static_cast<ptrdiff_t>(c.at));
    const Bytes encoded = bytes_of(h);
    EXPECT_EQ(test::hex_of(encoded), test::hex_of(expected));
    const SignedHeader back = signed_header::decode(encoded.data());
    EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
  }
}

// The swap word holds swap_size in its low 12 bits and swap_offset above
// them: only those bits of each field have room.
TEST(SignedHeaderCodec, TheSwapWordHoldsBothFields) {
  const struct {
    uint32_t size, offset;
    uint32_t word;
    uint32_t size_back, offset_back;
  } cases[] = {
      {64, 0x1234, 0x01234040, 64, 0x1234},  // 64 bytes at rx_base + 0x1234
      {0, 0, 0, 0, 0},
      {0xFFF, 0xFFFFF, 0xFFFFFFFF, 0xFFF, 0xFFFFF},
      {4096 + 5, (1u << 20) + 3, 0x00003005, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " at " << c.offset);
    SignedHeader h = zero_header();
    h.swap_size = c.size;
    h.swap_offset = c.offset;
    Bytes expected(kHeader, 0);
    for (size_t i = 0; i < 4; ++i) expected[988 + i] = static_cast<uint8_t>(c.word >> (8 * i));
    const Bytes b = bytes_of(h);
    EXPECT_EQ(test::hex_of(b), test::hex_of(expected));
    const SignedHeader back = signed_header::decode(b.data());
    EXPECT_EQ(back.swap_size, c.size_back);
    EXPECT_EQ(back.swap_offset, c.offset_back);
  }
}

// The modulus of a key as the openssl command prints it, as words, least
// significant first.
std::vector<uint32_t> openssl_modulus_words(const std::string& pub, size_t count) {
  const Bytes out = test::run_capture("openssl rsa -pubin -noout -modulus -in " + pub);
  std::string hex(out.begin(), out.end());
  hex = hex.substr(hex.find('=') + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  const Bytes be = test::unhex(hex);
  std::vector<uint32_t> words(count, 0);
  for (size_t i = 0; i < be.size(); ++i) {
    const size_t bit = 8 * (be.size() - 1 - i);  // of the least significant byte 0
    words[bit / 32] |= uint32_t{be[i]} << (bit % 32);
  }
  return words;
}

// tests/fixtures/fwimage/make_signed.sh made the fixture and printed these
// values with its own reader: arm.elf signed with rsa2048 and p256_a over a
// template whose byte i is (7i + 1) mod 256, with "test firmware" swapped.
TEST(SignedHeaderCodec, SignedFixtureDecodesToItsKnownValuesAndBack) {
  const Bytes image = test::read_file(FIXTURES_DIR "/fwimage/signed.bin");
  ASSERT_EQ(image.size(), 0x800u);
  const SignedHeader h = signed_header::decode(image.data());
  EXPECT_EQ(test::hex_of(bytes_of(h)), test::hex_of(test::slice(image, 0, kHeader)));

  EXPECT_EQ(h.image_size, 0x800u);
  EXPECT_EQ(h.key_n0inv, 0x54c29e8du);
  EXPECT_EQ(h.key_n0inv * h.key_modulus[0], 0xFFFFFFFFu);  // -n^-1 * n = -1 mod 2^32
  const std::vector<uint32_t> n = openssl_modulus_words(FIXTURES_DIR "/keys/rsa2048_pub.pem", 96);
  EXPECT_EQ(std::vector<uint32_t>(h.key_modulus, h.key_modulus + 96), n);
  EXPECT_EQ(h.signature[0], 0xdbc5e3e1u);
  for (size_t i = 64; i < 96; ++i) EXPECT_EQ(h.signature[i], 0u) << i;  // below a 2048-bit n
  EXPECT_EQ(h.ecdsa_type, 1u);
  EXPECT_EQ(h.ecdsa_r.a[0], 0x3f17f7c8u);
  EXPECT_EQ(h.ecdsa_r.a[7], 0x7ef74dc0u);
  EXPECT_EQ(h.ecdsa_s.a[0], 0x5d0aa6e5u);
  EXPECT_EQ(h.ecdsa_s.a[7], 0x7157f897u);
  EXPECT_EQ(h.swap_size, 13u);
  EXPECT_EQ(h.swap_offset, 0xb0u);
  // The offset counts from the executable part, 1 KiB into the ELF's image.
  EXPECT_EQ(std::string(image.begin() + 0x400 + 0xb0, image.begin() + 0x400 + 0xb0 + 13),
            "TEST FIRMWARE");
  EXPECT_EQ(test::hex_of(h.img_hash_word, 4), "feeeccf8");
  EXPECT_EQ(test::hex_of(h.fuses_hash_word, 4), "f9efd4b0");
  EXPECT_EQ(test::hex_of(h.info_hash_word, 4), "10d04c60");

  // The template's bytes, where signing leaves them.
  const auto templ = [](size_t at, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(((at + i) * 7 + 1) % 256);
    return b;
  };
  EXPECT_EQ(Bytes(h.head, h.head + 4), templ(0, 4));
  EXPECT_EQ(Bytes(h.reserved0, h.reserved0 + 28), templ(392, 28));
  EXPECT_EQ(Bytes(h.reserved1, h.reserved1 + 88), templ(812, 88));
  EXPECT_EQ(Bytes(h.reserved2, h.reserved2 + 20), templ(968, 20));
  EXPECT_EQ(Bytes(h.reserved3, h.reserved3 + 24), templ(992, 24));
}

}  // namespace
