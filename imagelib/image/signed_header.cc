/*
 * Turns the header's bytes into a record and back by way of a single list of fields. decode and
 * encode each pass that list an operation, Decoder loading from the bytes or Encoder storing into
 * them, so both directions pair the same field with the same place. The swap word holds two record
 * fields, so it stays out of the list and decode and encode handle it themselves.
 */
#include "imagelib/image/signed_header.h"

#include <cstring>
#include <type_traits>

#include "imagelib/sys/endian.h"

namespace signed_header {

namespace {

constexpr uint32_t kSwapSizeMask = (1u << kSwapSizeBits) - 1;

// A field's 32-bit words: the field itself, or the words of an array.
template <typename T>
auto* words_of(T& field) {
  if constexpr (std::is_array_v<T>) {
    return &field[0];
  } else {
    return &field;
  }
}

// Arrays of uint8_t count as bytes and are copied in order; other fields are treated as 32-bit
// words.
template <typename T>
constexpr bool kIsBytes = std::is_same_v<std::remove_cv_t<std::remove_all_extents_t<T>>, uint8_t>;

// Every field but the swap word (two fields in one word) with its place in
// the bytes; op.field copies it in its direction.
template <typename Op, typename Header>
void each_field(Op& op, Header& h) {
  op.template field<kHead>(h.head);
  op.template field<kSignature>(h.signature);
  op.template field<kImgHashWord>(h.img_hash_word);
  op.template field<kReserved0>(h.reserved0);
  op.template field<kKeyN0inv>(h.key_n0inv);
  op.template field<kKeyModulus>(h.key_modulus);
  op.template field<kImageSize>(h.image_size);
  op.template field<kReserved1>(h.reserved1);
  op.template field<kEcdsaType>(h.ecdsa_type);
  op.template field<kEcdsaR>(h.ecdsa_r.a);
  op.template field<kEcdsaS>(h.ecdsa_s.a);
  op.template field<kReserved2>(h.reserved2);
  op.template field<kReserved3>(h.reserved3);
  op.template field<kFusesHashWord>(h.fuses_hash_word);
  op.template field<kInfoHashWord>(h.info_hash_word);
}

struct Decoder {
  const uint8_t* in;
  template <Span S, typename T>
  void field(T& f) const {
    // A field paired with a span of another size stops the build here.
    static_assert(sizeof f == S.size);
    if constexpr (kIsBytes<T>) {
      memcpy(&f, in + S.at, S.size);
    } else {
      auto* words = words_of(f);
      for (size_t i = 0; i < S.size / 4; ++i) words[i] = load_le32(in + S.at + 4 * i);
    }
  }
};

struct Encoder {
  uint8_t* out;
  template <Span S, typename T>
  void field(const T& f) const {
    static_assert(sizeof f == S.size);
    if constexpr (kIsBytes<T>) {
      memcpy(out + S.at, &f, S.size);
    } else {
      const auto* words = words_of(f);
      for (size_t i = 0; i < S.size / 4; ++i) store_le32(out + S.at + 4 * i, words[i]);
    }
  }
};

}  // namespace

SignedHeader decode(const uint8_t bytes[kSize]) {
  // Starts uninitialized, so a new field needs its entry in each_field.
  SignedHeader h;
  Decoder d{bytes};
  each_field(d, h);
  const uint32_t swap = load_le32(bytes + kSwapWord.at);
  h.swap_size = swap & kSwapSizeMask;
  h.swap_offset = swap >> kSwapSizeBits;
  return h;
}

void encode(const SignedHeader& header, uint8_t out[kSize]) {
  Encoder e{out};
  each_field(e, header);
  // Offset 0x12345 and size 0x678 give 0x12345678; a size of 4096 is stored as 0.
  store_le32(out + kSwapWord.at,
             header.swap_offset << kSwapSizeBits | (header.swap_size & kSwapSizeMask));
}

}  // namespace signed_header
