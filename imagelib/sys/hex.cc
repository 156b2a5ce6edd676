/*
 * Turns bytes into hex text and back: the encoders size the string first and fill it in place,
 * while the decoder appends a byte after every second digit.
 */
#include "imagelib/sys/hex.h"

std::string from_hex(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  unsigned acc = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) break;
    // For "4A7F" acc goes 4, 0x4A, 0xA7, 0x7F; the mask drops older digits, and only the values at
    // odd positions are stored.
    acc = ((acc << 4) | static_cast<unsigned>(v)) & 0xFF;
    if (i % 2 == 1) bytes.push_back(static_cast<char>(acc));
  }
  return bytes;
}

std::string to_hex(const uint8_t* data, size_t n) {
  std::string text(2 * n, '\0');
  char* out = text.data();
  for (size_t i = 0; i < n; ++i) out = put_hex_pair(out, data[i]);
  return text;
}

std::string to_hex(const std::string& bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string lower_hex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return text;
}
