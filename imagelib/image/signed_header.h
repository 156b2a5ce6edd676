#pragma once

// The 1024-byte header at the start of a signed image: its fields as a plain
// record, and the one codec between the record and the header's bytes. Every
// field lies at a named place in the table below and is read and written
// with explicit little-endian loads and stores, whatever the host and
// however a compiler would lay out a structure.

#include <cstddef>
#include <cstdint>

#include "imagelib/crypto/ecdsa.h"

// The header's fields. The template fields (head, reserved*) are bytes the
// library does not interpret: the caller's template brings them unchanged.
struct SignedHeader {
  uint8_t head[4];             // template
  uint32_t signature[96];      // s x 2^3072 mod n, least significant word first
  uint8_t img_hash_word[4];    // Himg bytes 0-3, in digest order
  uint8_t reserved0[28];       // template, the first bytes Himg covers
  uint32_t key_n0inv;          // -n^-1 mod 2^32
  uint32_t key_modulus[96];    // n, least significant word first
  uint32_t image_size;         // high - base
  uint8_t reserved1[88];       // template
  uint32_t ecdsa_type;         // ECDSA::sig_type()
  p256_int ecdsa_r;            // ECDSA r
  p256_int ecdsa_s;            // ECDSA s
  uint8_t reserved2[20];       // template
  uint32_t swap_size;          // blob swap: the blob's length mod 4096 (12 bits)
  uint32_t swap_offset;        // its offset from rx_base mod 2^20 (20 bits)
  uint8_t reserved3[24];       // template
  uint8_t fuses_hash_word[4];  // Hfss bytes 0-3
  uint8_t info_hash_word[4];   // Hinf bytes 0-3
};

namespace signed_header {

inline constexpr size_t kSize = 1024;

// A field's place in the header's bytes.
struct Span {
  size_t at;
  size_t size;
  constexpr size_t end() const { return at + size; }
};

inline constexpr Span kHead{0, 4};              // template
inline constexpr Span kSignature{4, 384};       // 96 words: s x 2^3072 mod n
inline constexpr Span kImgHashWord{388, 4};     // Himg bytes 0-3
inline constexpr Span kReserved0{392, 28};      // template; Himg covers from here on
inline constexpr Span kKeyN0inv{420, 4};        // -n^-1 mod 2^32
inline constexpr Span kKeyModulus{424, 384};    // 96 words: n
inline constexpr Span kImageSize{808, 4};       // high - base
inline constexpr Span kReserved1{812, 88};      // template
inline constexpr Span kEcdsaType{900, 4};       // ECDSA::sig_type()
inline constexpr Span kEcdsaR{904, 32};         // 8 words: r
inline constexpr Span kEcdsaS{936, 32};         // 8 words: s
inline constexpr Span kReserved2{968, 20};      // template
inline constexpr Span kSwapWord{988, 4};        // swap_size in bits 0-11, swap_offset in 12-31
inline constexpr Span kReserved3{992, 24};      // template
inline constexpr Span kFusesHashWord{1016, 4};  // Hfss bytes 0-3
inline constexpr Span kInfoHashWord{1020, 4};   // Hinf bytes 0-3

// Himg covers the header from here on, and the body after it.
inline constexpr size_t kHimgFrom = kReserved0.at;
inline constexpr unsigned kSwapSizeBits = 12;
inline constexpr unsigned kSwapOffsetBits = 20;

// The table: each field begins where the one before it ends, and together
// they fill the header.
static_assert(kHead.at == 0);
static_assert(kSignature.at == kHead.end());
static_assert(kImgHashWord.at == kSignature.end());
static_assert(kReserved0.at == kImgHashWord.end());
static_assert(kKeyN0inv.at == kReserved0.end());
static_assert(kKeyModulus.at == kKeyN0inv.end());
static_assert(kImageSize.at == kKeyModulus.end());
static_assert(kReserved1.at == kImageSize.end());
static_assert(kEcdsaType.at == kReserved1.end());
static_assert(kEcdsaR.at == kEcdsaType.end());
static_assert(kEcdsaS.at == kEcdsaR.end());
static_assert(kReserved2.at == kEcdsaS.end());
static_assert(kSwapWord.at == kReserved2.end());
static_assert(kReserved3.at == kSwapWord.end());
static_assert(kFusesHashWord.at == kReserved3.end());
static_assert(kInfoHashWord.at == kFusesHashWord.end());
static_assert(kInfoHashWord.end() == kSize);
static_assert(kSwapSizeBits + kSwapOffsetBits == 8 * kSwapWord.size);

// The fields of the header whose bytes are given.
SignedHeader decode(const uint8_t bytes[kSize]);

// The header's bytes for the fields; swap_size and swap_offset keep only
// their low 12 and 20 bits, all their word holds.
void encode(const SignedHeader& header, uint8_t out[kSize]);

}  // namespace signed_header
