#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/image/image.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/verbose.h"

namespace {

using Bignum = ossl::Ptr<BIGNUM, BN_free>;

constexpr int32_t kHeaderSize = signed_header::kSize;
constexpr size_t kDigestSize = 32;
constexpr size_t kSignatureWords = signed_header::kSignature.size / 4;
constexpr size_t kHimgFrom = signed_header::kHimgFrom;

// The header's bounds must lie inside the buffer and leave room for it.
bool header_fits(const Image& img, const char* op) {
  if (img.base < 0 || img.high > Image::kSize || img.high < img.base) {
    fprintf(stderr, "%s: image bounds %d..%d lie outside the buffer\n", op, img.base, img.high);
    return false;
  }
  if (img.high - img.base < kHeaderSize) {
    fprintf(stderr, "%s: image of %d bytes is shorter than its header\n", op, img.high - img.base);
    return false;
  }
  return true;
}

// SHA-256 into out, or one line saying that it failed.
bool hash_or_complain(const uint8_t* data, size_t len, uint8_t out[kDigestSize]) {
  if (sha256(data, len, out)) return true;
  ERR_clear_error();
  fprintf(stderr, "sign_rsa: SHA-256 failed\n");
  return false;
}

void print_digest(const char* label, const uint8_t digest[kDigestSize]) {
  char hex[2 * kDigestSize + 1];
  for (size_t i = 0; i < kDigestSize; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  fprintf(stderr, "%s%s\n", label, hex);
}

// Writes a whole side file, created 0600 if missing and truncated; never
// through a symbolic link. One line naming the file when that fails.
void write_side_file(const std::string& path, const uint8_t* data, size_t len) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool written = fd.get() >= 0 && write_all(fd.get(), data, len);
  if (fd.close() != 0 || !written) fprintf(stderr, "Could not write file %s\n", path.c_str());
}

// The line for a key the header cannot record, or null when it can.
const char* unrecordable(const PublicKey& key) {
  static constexpr char kNoConstant[] = "sign_rsa: key modulus has no Montgomery constant\n";
  switch (key.modulus_refusal()) {
    case ModulusRefusal::kFits:
      break;
    case ModulusRefusal::kNoModulus:
      return "sign_rsa: no RSA key\n";
    case ModulusRefusal::kEven:
      return kNoConstant;
    case ModulusRefusal::kTooLong:
      return "sign_rsa: key modulus is longer than 3072 bits\n";
  }
  // An odd modulus has one; only OpenSSL failing to compute it is left.
  return key.n0inv() == 0 ? kNoConstant : nullptr;
}

}  // namespace

bool Image::sign_rsa(PublicKey& key, const SignedHeader& header_template, const uint8_t fuses[512],
                     const uint8_t info[512], const std::string& prefix) {
  if (!header_fits(*this, "sign_rsa")) return false;
  if (const char* refusal = unrecordable(key)) {
    fputs(refusal, stderr);
    return false;
  }
  uint8_t* const header = mem + base;
  SignedHeader h = header_template;
  h.image_size = static_cast<uint32_t>(high - base);
  h.key_n0inv = key.n0inv();
  key.modulus_words(h.key_modulus, kSignatureWords);

  // The signed message: Himg, Hfss, Hinf.
  uint8_t hashes[3 * kDigestSize];
  uint8_t* const himg = hashes;
  uint8_t* const hfss = hashes + kDigestSize;
  uint8_t* const hinf = hashes + 2 * kDigestSize;
  if (!hash_or_complain(fuses, 512, hfss) || !hash_or_complain(info, 512, hinf)) {
    signed_header::encode(h, header);
    return false;
  }
  memcpy(h.fuses_hash_word, hfss, sizeof h.fuses_hash_word);
  memcpy(h.info_hash_word, hinf, sizeof h.info_hash_word);
  // Himg covers the fields just set.
  signed_header::encode(h, header);
  if (!hash_or_complain(header + kHimgFrom, static_cast<size_t>(high - base) - kHimgFrom, himg)) {
    return false;
  }
  memcpy(h.img_hash_word, himg, sizeof h.img_hash_word);
  signed_header::encode(h, header);

  if (verbose) {
    print_digest("Himg =", himg);
    print_digest("Hfss =", hfss);
    print_digest("Hinf =", hinf);
  }
  if (!prefix.empty()) {
    write_side_file(prefix + ".hashes", hashes, sizeof hashes);
    write_side_file(prefix + ".info", info, 512);
    write_side_file(prefix + ".fuses", fuses, 512);
  }

  // The template's signature field, read big-endian, is the value a key with
  // a preloaded signature converts.
  Bignum preloaded(
      BN_bin2bn(header + signed_header::kSignature.at, signed_header::kSignature.size, nullptr));
  if (!preloaded) {
    fprintf(stderr, "key.sign: %d\n", 0);
    return false;
  }
  BIGNUM* sig = preloaded.get();
  const int result = key.sign(hashes, sizeof hashes, &sig);
  if (result != 1) {
    fprintf(stderr, "key.sign: %d\n", result);
    return false;
  }
  if (sig == preloaded.get()) static_cast<void>(preloaded.release());
  const Bignum made(sig);
  to_words(h.signature, kSignatureWords, made.get());
  signed_header::encode(h, header);
  return true;
}

bool Image::sign_ecdsa(ECDSA& key, SignedHeader& header) {
  if (!header_fits(*this, "sign_ecdsa")) return false;
  header.ecdsa_type = static_cast<uint32_t>(key.sig_type());
  key.sign_init();
  key.sign_update(mem + base + kHeaderSize, static_cast<size_t>(high - base - kHeaderSize));
  return key.sign(header.ecdsa_r.a, header.ecdsa_s.a);
}
