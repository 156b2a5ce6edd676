#pragma once

// Conversions between byte strings (std::string, any byte values) and
// upper-case hexadecimal text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Two upper-case hex digits for every byte value: entries 2b and 2b + 1 spell b.
inline constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 512> pairs{};
  for (size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = kDigits[b >> 4];
    pairs[2 * b + 1] = kDigits[b & 15];
  }
  return pairs;
}();

// The value of every character as a hex digit (0-9, A-F, a-f), or -1.
inline constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    values['A' + c] = static_cast<int8_t>(10 + c);
    values['a' + c] = static_cast<int8_t>(10 + c);
  }
  return values;
}();

// The digit value of c, or -1 when c is not a hex digit.
inline int hex_value(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Writes b as two upper-case hex digits at out; returns the position after them.
inline char* put_hex_pair(char* out, uint8_t b) {
  out[0] = kHexPairs[2 * b];
  out[1] = kHexPairs[2 * b + 1];
  return out + 2;
}

// The bytes the text spells, two digits (either case) per byte, paired by
// position. The first character that is not a hex digit ends the text; an
// unpaired last digit is dropped. Public API with no caller in the programs:
// the inverse of to_hex, for reading keys, digests or blobs that a
// configuration or a command line gives as hex text.
std::string from_hex(const std::string& text);

// Upper-case hex text, two characters per byte.
std::string to_hex(const uint8_t* data, size_t n);
std::string to_hex(const std::string& bytes);
// Lower-case hex text, two characters per byte (digests in reports and listings).
std::string lower_hex(const uint8_t* data, size_t n);
