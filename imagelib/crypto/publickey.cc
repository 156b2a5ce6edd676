/*
 * Holds an RSA key and turns it into what a Montgomery verifier needs: C initialisers of the
 * modulus and its constants, and signatures multiplied by 2^3072 modulo n. A constructor that gets
 * a key hands it to adopt, which copies out n, e and, for a private key, d; ok() rests on the
 * first two. The printing methods compute a number and leave its layout to print_number. sign
 * takes the signature from the local key, from a Signer or from a value the caller preloaded, then
 * converts it the same way in each case.
 */
#include "imagelib/crypto/publickey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "imagelib/crypto/key_file.h"
#include "imagelib/sys/endian.h"
#include "imagelib/sys/verbose.h"

namespace {

using Bignum = ossl::Ptr<BIGNUM, BN_free>;
using BnCtx = ossl::Ptr<BN_CTX, BN_CTX_free>;

// Signature values travel in Montgomery form for R = 2^3072, whatever the key's size.
constexpr int kMontgomeryBits = 3072;
// The ravlet holds 2048-bit keys; moduli of 253 to 256 bytes are meant for it.
constexpr int kRavletMinBytes = 253;
constexpr int kRavletMaxBytes = 256;
constexpr size_t kRavletSigBytes = 256;

// Returns a copy of one number of the key, or null when the key lacks it, with the failed lookup's
// error cleared from OpenSSL's queue. The copy is wiped on release because it may be the private
// exponent.
ossl::SecureBignum key_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ossl::SecureBignum(raw);
}

// The count words of value, least significant first; value may be null (all 0).
std::vector<uint32_t> words_of(const BIGNUM* value, size_t count) {
  std::vector<uint32_t> words(count, 0);
  to_words(words.data(), count, value);
  return words;
}

// Montgomery arithmetic needs an odd modulus below R: 3072 bits pass, 3073 give kTooLong. Parity
// is tested first, so a modulus that is both even and too long reports kEven.
ModulusRefusal refusal_for(const BIGNUM* n) {
  if (n == nullptr) return ModulusRefusal::kNoModulus;
  if (!BN_is_odd(n)) return ModulusRefusal::kEven;
  if (BN_num_bits(n) > kMontgomeryBits) return ModulusRefusal::kTooLong;
  return ModulusRefusal::kFits;
}

void print_words(const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    printf("%s0x%08lx", i == 0 ? "" : ", ", static_cast<unsigned long>(words[i]));
  }
}

}  // namespace

// With count 3 the value 0x100000002 becomes {2, 1, 0}; with count 1 it becomes {2}. out needs
// room for count words and is filled with zeros on failure.
void to_words(uint32_t* out, size_t count, const BIGNUM* value) {
  if (value == nullptr) {
    std::fill(out, out + count, 0);
    return;
  }
  // Little-endian bytes of the whole number; the words above count are dropped.
  const size_t bytes = std::max(count * 4, static_cast<size_t>(BN_num_bytes(value)));
  std::vector<uint8_t> le(bytes, 0);
  // This call fails rather than truncates when the buffer is too short, which is why the buffer
  // covers the whole value and not just count words.
  if (BN_bn2lebinpad(value, le.data(), static_cast<int>(bytes)) < 0) {
    std::fill(out, out + count, 0);
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = load_le32(le.data() + 4 * i);
}

// Judges a key without building a PublicKey; a null key or one without an RSA modulus gives
// kNoModulus.
ModulusRefusal rsa_modulus_refusal(const EVP_PKEY* key) {
  const ossl::SecureBignum n = key ? key_param(key, OSSL_PKEY_PARAM_RSA_N) : nullptr;
  return refusal_for(n.get());
}

PublicKey::PublicKey(const std::string& path, Signer* remote) : remote_(remote) {
  PemKey loaded = load_pem_key_file(path);
  // Only this status gets its own wording; other failures share the message below. Either return
  // leaves pkey_ null and so ok() false.
  if (loaded.status == KeyLoad::kInconsistent) {
    fprintf(stderr, "PublicKey: '%s': %s\n", path.c_str(), key_load_text(loaded));
    return;
  }
  if (!loaded.key) {
    fprintf(stderr, "PublicKey: failed to load RSA key from '%s'\n", path.c_str());
    return;
  }
  adopt(std::move(loaded.key), loaded.status == KeyLoad::kPrivate);
}

// No load status comes with this key, so the presence of d decides whether it is private. The
// probe's copy is wiped at once; BN_clear_free accepts the null that a failed lookup leaves.
PublicKey::PublicKey(ossl::Pkey key, Signer* remote) : remote_(remote) {
  if (!key) return;
  BIGNUM* d = nullptr;
  const bool is_private = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  BN_clear_free(d);
  ERR_clear_error();
  adopt(std::move(key), is_private);
}

// signer_holds_key_ is set before adopt runs, which keeps its ravlet message quiet. The signer is
// held by plain pointer and must outlive this object.
PublicKey::PublicKey(Signer& signer) : remote_(&signer), signer_holds_key_(true) {
  adopt(public_half(signer.public_key()), false);
}

void PublicKey::adopt(ossl::Pkey key, bool is_private) {
  public_only_ = !is_private;
  if (public_only_ && verbose && !signer_holds_key_) {
    fprintf(stderr, "PublicKey: read public key only, assuming ravlet for signing..\n");
    fflush(stderr);
  }
  pkey_ = std::move(key);
  // A key of another type stays in pkey_, but n_ and e_ remain null, and that keeps ok() false.
  if (!pkey_ || !EVP_PKEY_is_a(pkey_.get(), "RSA")) return;
  n_ = key_param(pkey_.get(), OSSL_PKEY_PARAM_RSA_N);
  e_ = key_param(pkey_.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!public_only_) d_ = key_param(pkey_.get(), OSSL_PKEY_PARAM_RSA_D);
}

PublicKey::~PublicKey() = default;

bool PublicKey::ok() const { return pkey_ && n_ && e_; }

// Prints a line at each failed call; code that must stay quiet asks ok() instead, as
// modulus_refusal and signs_remotely do.
bool PublicKey::usable() const {
  if (ok()) return true;
  fprintf(stderr, "PublicKey: no RSA key\n");
  return false;
}

// Rounds up to bytes, then to words: 2048 bits give 256 bytes and 64 words, and 2017 bits give 253
// bytes and also 64 words. n_ is read unchecked, so callers test usable() first.
unsigned PublicKey::modulus_nwords() const {
  const unsigned bits = static_cast<unsigned>(BN_num_bits(n_.get()));
  return ((bits + 7) / 8 + 3) / 4;
}

unsigned PublicKey::nwords() const { return usable() ? modulus_nwords() : 0; }

unsigned long PublicKey::public_exponent() const {
  return usable() ? static_cast<unsigned long>(BN_get_word(e_.get())) : 0;
}

// Sets out to -1/n mod 2^bits, the constant of Montgomery reduction. With bits 4 and n = 23, r is
// 7, inv is 7 (49 = 3 x 16 + 1) and out is 16 - 7 = 9; indeed 23 x 9 = 207 = 13 x 16 - 1. The
// caller must have checked that n_ is set.
bool PublicKey::inverse(unsigned bits, BIGNUM* out) const {
  BnCtx ctx(BN_CTX_new());
  Bignum m(BN_new()), r(BN_new());
  if (!ctx || !m || !r || bits == 0 || !BN_set_bit(m.get(), static_cast<int>(bits)) ||
      !BN_nnmod(r.get(), n_.get(), m.get(), ctx.get())) {
    return false;
  }
  // An even modulus has no inverse; no RSA key has one.
  Bignum inv(BN_mod_inverse(nullptr, r.get(), m.get(), ctx.get()));
  if (!inv) {
    ERR_clear_error();
    return false;
  }
  return BN_sub(out, m.get(), inv.get()) == 1;
}

// Zero marks a failure and cannot be mistaken for a result, since a true negative inverse is odd.
void PublicKey::negative_inverse(unsigned bits, BIGNUM* out) const {
  if (!usable() || !inverse(bits, out)) BN_zero(out);
}

uint32_t PublicKey::n0inv() const {
  if (!usable()) return 0;
  Bignum v(BN_new());
  if (!v || !inverse(32, v.get())) return 0;
  // The value is below 2^32, so the cast drops nothing.
  return static_cast<uint32_t>(BN_get_word(v.get()));
}

ModulusRefusal PublicKey::modulus_refusal() const { return refusal_for(ok() ? n_.get() : nullptr); }

void PublicKey::modulus_words(uint32_t* out, size_t count) const {
  if (!usable()) {
    std::fill(out, out + count, 0);
    return;
  }
  to_words(out, count, n_.get());
}

// count is the words of value, not of the array: styles 0 and 2 put n0inv first and style 2 adds
// the exponent last, hence the + 1 and + 2 in the printed size. A value longer than count words
// loses its top words; a shorter one is padded with zeros.
void PublicKey::print_number(const char* name, size_t count, const BIGNUM* value, int style) const {
  if (!usable()) return;
  const unsigned long n = static_cast<unsigned long>(count);
  switch (style) {
    case 0:
      printf("const uint32_t %s[%lu + 1] = {", name, n);
      printf("0x%08x, ", n0inv());
      print_words(words_of(value, count));
      printf("};\n");
      break;
    case 1:
      printf("const uint32_t %s[%lu] = {", name, n);
      print_words(words_of(value, count));
      printf("};\n");
      break;
    case 2:
      // The exponent is one more uint32_t of the array: a larger one has no such form.
      if (BN_num_bits(e_.get()) > 32) {
        fprintf(stderr,
                "PublicKey: public exponent of %d bits does not fit style 2's 32-bit word\n",
                BN_num_bits(e_.get()));
        return;
      }
      printf("const uint32_t %s[%lu + 2] = {", name, n);
      printf("0x%08x, ", n0inv());
      print_words(words_of(value, count));
      printf(", %lu", public_exponent());
      printf("};\n");
      break;
    case 3:
      printf("{");
      print_words(words_of(value, count));
      printf("}");
      break;
    case 4:
      for (uint32_t w : words_of(value, count)) {
        // Bytes go out least significant first: the word 0x11223344 prints as 44332211.
        printf("%02X%02X%02X%02X", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24);
      }
      printf("}");
      break;
    case 5: {
      const std::vector<uint32_t> words = words_of(value, std::max<size_t>(count, 1));
      // Most significant word first, so the digits read as one number: {2, 1} prints
      // 0000000100000002.
      for (size_t i = words.size(); i-- > 0;) printf("%08x", words[i]);
      printf("}");
      break;
    }
    default:
      print_words(words_of(value, count));
      printf("};\n");
      break;
  }
}

// bytes is read as one big-endian number, so leading zero bytes do not matter; the padding comes
// from count.
void PublicKey::print_bytes(const char* name, size_t count, const uint8_t* bytes, unsigned len,
                            int style) const {
  if (!usable()) return;
  Bignum value(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
  if (!value) return;
  print_number(name, count, value.get(), style);
}

void PublicKey::print_modulus(const char* name, int style) const {
  if (!usable()) return;
  // 96 words are 3072 bits; a 2048-bit modulus gets 32 zero words at its top end.
  print_number(name, 96, n_.get(), style);
}

// R is 2^(32 w) here, fitted to the key's own word count: a 2048-bit key has w = 64 and R =
// 2^2048, unlike the fixed 2^3072 in sign.
void PublicKey::print_rr(const char* name) const {
  if (!usable()) return;
  const unsigned w = modulus_nwords();
  BnCtx ctx(BN_CTX_new());
  Bignum r(BN_new()), rr(BN_new());
  if (!ctx || !r || !rr || !BN_set_bit(r.get(), static_cast<int>(32 * w)) ||
      !BN_mod_sqr(rr.get(), r.get(), n_.get(), ctx.get())) {
    ERR_clear_error();
    fprintf(stderr, "PublicKey: cannot compute R^2 mod n\n");
    return;
  }
  print_number(name, w, rr.get(), 1);
}

void PublicKey::print_n0inv256(const char* name) const {
  if (!usable()) return;
  Bignum v(BN_new());
  if (!v || !inverse(256, v.get())) {
    fprintf(stderr, "PublicKey: modulus has no inverse mod 2^256\n");
    return;
  }
  // Eight words hold the 256 bits exactly.
  print_number(name, 8, v.get(), 1);
}

// Returns the number of bytes written, or -1. out needs room for a whole modulus, which is the
// capacity out_len announces to OpenSSL. With SHA-1, a 2048-bit key encrypts at most 256 - 2 x 20
// - 2 = 214 bytes. Decrypting needs the private half in pkey_.
int PublicKey::oaep(bool encrypting, const uint8_t* in, unsigned len, uint8_t* out) const {
  if (!usable()) return -1;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  size_t out_len = static_cast<size_t>(EVP_PKEY_get_size(pkey_.get()));
  const bool ready =
      ctx &&
      (encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) == 1;
  const int done = ready ? (encrypting ? EVP_PKEY_encrypt(ctx.get(), out, &out_len, in, len)
                                       : EVP_PKEY_decrypt(ctx.get(), out, &out_len, in, len))
                         : 0;
  if (done != 1) {
    ERR_clear_error();
    return -1;
  }
  return static_cast<int>(out_len);
}

int PublicKey::encrypt(const uint8_t* in, unsigned len, uint8_t* out) const {
  return oaep(true, in, len, out);
}

int PublicKey::decrypt(const uint8_t* in, unsigned len, uint8_t* out) const {
  return oaep(false, in, len, out);
}

// Raises the big-endian number in to d modulo n, with no hash or padding. It needs d_, so a key
// held by a signer gives 0. On success the caller owns *out; on failure *out is untouched. The
// constant-time routine keeps the timing from depending on d.
int PublicKey::sign_raw(const uint8_t* in, unsigned len, BIGNUM** out) const {
  if (!usable() || !d_) return 0;
  BnCtx ctx(BN_CTX_secure_new());
  ossl::SecureBignum x(BN_bin2bn(in, static_cast<int>(len), nullptr));
  Bignum y(BN_new());
  if (!ctx || !x || !y ||
      BN_mod_exp_mont_consttime(y.get(), x.get(), d_.get(), n_.get(), ctx.get(), nullptr) != 1) {
    ERR_clear_error();
    return 0;
  }
  *out = y.release();
  return 1;
}

// Signs the SHA-256 of data and returns 1 with *sig in Montgomery form. A private key signs
// locally even when a remote signer was given. On the preloaded path *sig is also an input: the
// plain signature to convert.
int PublicKey::sign(const uint8_t* data, size_t len, BIGNUM** sig) {
  if (!usable()) return 0;
  ossl::MdCtx md(EVP_MD_CTX_new());
  if (!md) return 0;
  if (EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), data, len) != 1) {
    ERR_clear_error();
    return 0;
  }
  const int modulus_bytes = BN_num_bytes(n_.get());
  // The ravlet always delivers 256 bytes, also for a modulus a little shorter.
  std::vector<uint8_t> buf(
      std::max(static_cast<size_t>(EVP_PKEY_get_size(pkey_.get())), kRavletSigBytes));
  size_t sig_len = 0;

  if (public_only_) {
    if (!signs_remotely()) {
      fprintf(stderr, "WARNING: public key size %lu; assuming preloaded signature\n",
              static_cast<unsigned long>(modulus_nwords()));
      fprintf(stderr,
              "         Likely you are trying to use the real rom key, try the -dev flavor\n");
      fflush(stderr);
      // The length test also keeps BN_bn2bin within buf, which is at least as long as the modulus.
      if (*sig == nullptr || BN_num_bytes(*sig) > modulus_bytes) {
        fprintf(stderr, "PublicKey: preloaded signature is longer than the modulus\n");
        return 0;
      }
      sig_len = static_cast<size_t>(BN_bn2bin(*sig, buf.data()));
    } else {
      uint8_t digest[32];
      unsigned digest_len = 0;
      if (EVP_DigestFinal_ex(md.get(), digest, &digest_len) != 1 || digest_len != sizeof digest) {
        ERR_clear_error();
        fprintf(stderr, "PublicKey: cannot compute SHA-256\n");
        return -1;
      }
      if (!remote_) {
        fprintf(stderr, "PublicKey: no signer for a public-only key\n");
        return -1;
      }
      std::vector<uint8_t> got;
      // A signer that holds the key may hash on its side (CKM_SHA256_RSA_PKCS).
      const int result = signer_holds_key_ ? remote_->sign_data(data, len, got)
                                           : remote_->sign_digest(digest, pkey_.get(), got);
      // A signer's result other than 1 reaches the caller unchanged.
      if (result != 1) return result;
      if (got.empty() || got.size() > buf.size()) return 0;
      std::copy(got.begin(), got.end(), buf.begin());
      sig_len = got.size();
    }
  } else {
    if (verbose) {
      fprintf(stderr, "ossl signing..");
      fflush(stderr);
    }
    unsigned got = 0;
    // EVP_SignFinal_ex finalises a copy of md, so the same running hash can serve the verification
    // below.
    const int result = EVP_SignFinal_ex(md.get(), buf.data(), &got, pkey_.get(), nullptr, nullptr);
    if (verbose) {
      fprintf(stderr, "EVP_SignFinal: %d\n", result);
      fflush(stderr);
    }
    if (result != 1) {
      ERR_clear_error();
      return 0;
    }
    // A key whose parts do not fit together signs without complaint, yet
    // nobody can verify what it made: the public operation must give the
    // digest back before the value goes anywhere.
    if (EVP_VerifyFinal_ex(md.get(), buf.data(), got, pkey_.get(), nullptr, nullptr) != 1) {
      ERR_clear_error();
      fprintf(stderr, "PublicKey: the signature does not verify with the key's public part\n");
      return 0;
    }
    sig_len = got;
  }

  // s x 2^3072 mod n, the form the boot ROM's Montgomery arithmetic takes.
  BnCtx ctx(BN_CTX_new());
  // The bytes are read big-endian. Shifting left multiplies by R and the remainder brings the
  // product below n: in small numbers, s = 3, n = 7 and a shift of 2 give 12 mod 7 = 5.
  Bignum s(BN_bin2bn(buf.data(), static_cast<int>(sig_len), nullptr));
  Bignum mont(BN_new());
  if (!ctx || !s || !mont || BN_lshift(s.get(), s.get(), kMontgomeryBits) != 1 ||
      BN_nnmod(mont.get(), s.get(), n_.get(), ctx.get()) != 1) {
    ERR_clear_error();
    fprintf(stderr, "PublicKey: cannot convert the signature\n");
    return 0;
  }
  *sig = mont.release();
  return 1;
}

// The pointer stays owned by this object; null means no usable RSA key or only its public half.
const EVP_PKEY* PublicKey::private_key() const {
  if (!usable() || public_only_) return nullptr;
  return pkey_.get();
}

// Without a signer that holds the key, size decides: 253 to 256 bytes are the lengths that round
// up to 64 words. A public-only key of any other size makes sign expect a preloaded signature.
// True does not promise that remote_ is set, so sign tests that itself.
bool PublicKey::signs_remotely() const {
  if (!ok() || !public_only_) return false;
  if (signer_holds_key_) return true;
  const int modulus_bytes = BN_num_bytes(n_.get());
  return modulus_bytes >= kRavletMinBytes && modulus_bytes <= kRavletMaxBytes;
}
