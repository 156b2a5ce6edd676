// Hex text conversions: the odd stopping and pairing rules of from_hex, and
// round trips through to_hex.

#include "imagelib/sys/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct FromHexCase {
  std::string text;
  std::string bytes;
};

TEST(Hex, FromHexCases) {
  const FromHexCase cases[] = {
      {"01abFF", "\x01\xAB\xFF"s},
      {"ABC", "\xAB"s},    // trailing odd digit dropped
      {"12 34", "\x12"s},  // a space ends the text
      {"1x23", ""},        // stops before the first pair is complete
      {"", ""},
      {"12\0"s
       "34",
       "\x12"s},  // so does NUL inside the string
      {"12\xC1"
       "34",
       "\x12"s},  // and a byte above 0x7F
      {"0g", ""},
      {"fedcba9876543210", "\xFE\xDC\xBA\x98\x76\x54\x32\x10"s},
      {"00000", "\0\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_hex(c.text), c.bytes) << "text \"" << c.text << "\"";
  }
}

TEST(Hex, ToHexIsUpperCaseTwoDigitsPerByte) {
  const uint8_t b[] = {0x01, 0xAB, 0xFF};
  EXPECT_EQ(to_hex(b, 3), "01ABFF");
  EXPECT_EQ(to_hex(b, 0), "");
  EXPECT_EQ(to_hex(""), "");
  EXPECT_EQ(to_hex("\0\x7F\x80"s), "007F80");
}

TEST(Hex, LowerHexIsToHexInLowerCase) {
  std::string every_value;
  for (int b = 0; b < 256; ++b) every_value.push_back(static_cast<char>(b));
  const auto* p = reinterpret_cast<const uint8_t*>(every_value.data());
  std::string expected = to_hex(every_value);
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower_hex(p, every_value.size()), expected);
  EXPECT_EQ(lower_hex(p, 0), "");
}

TEST(Hex, RoundTripsByteStrings) {
  std::string every_value;
  for (int b = 0; b < 256; ++b) every_value.push_back(static_cast<char>(b));
  std::vector<std::string> inputs = {"", every_value};
  std::mt19937 gen(7);
  for (size_t n : {1u, 2u, 17u, 4096u}) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() % 4 == 0 ? 0 : gen());  // many NULs
    inputs.push_back(bytes);
  }
  for (const auto& bytes : inputs) {
    const size_t n = bytes.size();
    const std::string text = to_hex(bytes);
    EXPECT_EQ(text.size(), 2 * n);
    EXPECT_EQ(from_hex(text), bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(to_hex(p, n), text);
  }
}

}  // namespace
