// fwimage verify: checks a signed image against its keys with OpenSSL, the
// numbers taken from the header's bytes, so that a fault in the signer cannot
// hide behind the same fault in the check. Only the header's layout is
// shared with the signer (signed_header.h), and its test holds it against
// the bytes of a signed fixture.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/header.h"
#include "fwimage/token_key.h"
#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/sys/hex.h"

namespace fwimage {

namespace {

const Command kVerify = {
    "verify",
    "Usage: fwimage verify IN [--rsa PUB.pem] [--ecdsa PUB.pem] [--address ADDR]\n"
    "                         [--fuses F.bin --info I.bin | --hashes FILE]\n"
    "                         [--passphrase-file FILE] [-v]\n"
    "Checks a signed image (ELF or Intel HEX) without the signer: the header's size,\n"
    "the RSA key's modulus and n0inv, the image, fuses and info hash words, the RSA\n"
    "signature (PKCS#1 v1.5, SHA-256 over Himg|Hfss|Hinf) and the ECDSA P-256\n"
    "signature over the body. One line per check; exit 0 when all pass, 1 otherwise.\n"
    "  --rsa PUB.pem      the RSA key (public or private PEM)\n"
    "  --ecdsa PUB.pem    the P-256 key (public or private PEM)\n"
    "  Instead of PUB.pem, a pkcs11: URI names a key on a PKCS#11 token (fwimage tokens).\n"
    "  --fuses F.bin, --info I.bin  the 512-byte blocks the RSA signature covers\n"
    "  --hashes FILE      instead: the 96-byte .hashes side file of the signer\n"
    "  --address ADDR     IN is a raw binary starting at flash address ADDR\n"
    "  --passphrase-file FILE  the pass phrase of encrypted keys: FILE's first line\n"
    "  -v, --verbose      the library's load diagnostics on stderr\n"
    "  -h, --help, --version\n"};

// The order is part of the code: run_verify turns an id into an index with id - kRsa, so kFuses
// gives 2, the third entry of its slots array. Add or move an id here and there together. Starting
// at 0x200 keeps the ids clear of single-character options.
enum { kRsa = 0x200, kEcdsa, kFuses, kInfo, kHashes };

constexpr size_t kBlock = 512;
constexpr size_t kDigest = 32;
constexpr size_t kHeaderSize = signed_header::kSize;
constexpr size_t kHimgFrom = signed_header::kHimgFrom;

using Bignum = ossl::Ptr<BIGNUM, BN_free>;
using BnCtx = ossl::Ptr<BN_CTX, BN_CTX_free>;
using EcdsaSig = ossl::Ptr<ECDSA_SIG, ECDSA_SIG_free>;
// OPENSSL_free is a macro and cannot be a template argument, so Der needs this real function as
// its deleter.
void free_der(unsigned char* p) { OPENSSL_free(p); }
using Der = ossl::Ptr<unsigned char, free_der>;

// Prints "CHECK: ok" or "CHECK: what differs" and remembers a failure.
class Report {
 public:
  // The reason is printed only on failure, but callers build it either way, so it must be valid to
  // compute for a passing check too. A failure sticks: later passing lines do not reset it.
  void line(const char* check, bool good, const std::string& why) {
    printf("%s: %s\n", check, good ? "ok" : why.c_str());
    failed_ |= !good;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

std::string hex32(uint32_t v) {
  // The text takes 11 bytes with its terminator: "0x", eight digits and the null.
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Loads a key file and checks its type; false after a complaint.
bool load_key(const std::string& path, const Passphrase& pass, const char* option, const char* type,
              ossl::Pkey& out) {
  // Both readers complain for themselves, so a failure here returns without a second message. The
  // null test after it catches a reader that reported success but left no key.
  if (is_token_key(path) ? !token_public_key(kVerify, option, path, out)
                         : !read_key(kVerify, path, pass, out)) {
    return false;
  }
  if (!out) {
    complain(kVerify, "%s: %s: not a PEM key", option, path.c_str());
    return false;
  }
  // Any type other than "RSA" is taken to mean P-256.
  const bool right = strcmp(type, "RSA") == 0 ? EVP_PKEY_is_a(out.get(), "RSA") == 1
                                              : p256::is_p256_key(out.get());
  if (!right) {
    complain(kVerify, "%s: %s: not %s key", option, path.c_str(),
             strcmp(type, "RSA") == 0 ? "an RSA" : "a P-256");
    return false;
  }
  return true;
}

// SHA-256 of the digest input, or a complaint.
bool digest(const uint8_t* data, size_t n, uint8_t out[kDigest]) {
  if (sha256(data, n, out)) return true;
  complain(kVerify, "cannot compute SHA-256");
  return false;
}

// One-shot verification of sig over msg with key (SHA-256; PKCS#1 v1.5 for RSA).
bool signature_verifies(EVP_PKEY* key, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                        size_t msg_len) {
  const ossl::MdCtx ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify returns 1 only for a match; 0 and negative values both count as not
  // verifying. For an EC key the signature must be DER, not raw r and s, which is why check_ecdsa
  // encodes it first.
  const bool good = ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), sig, sig_len, msg, msg_len) == 1;
  // A mismatch can leave entries in OpenSSL's error queue; they are dropped so that a later,
  // unrelated message does not pick them up.
  ERR_clear_error();
  return good;
}

struct Inputs {
  // An empty path means that the option was not given; run_verify decides from this which checks
  // to run. The two key paths may also hold a token URI, already masked.
  std::string rsa_path, ecdsa_path, fuses_path, info_path, hashes_path;
  Passphrase pass;
};

// What the RSA checks need, read before any check is printed.
struct RsaInputs {
  ossl::Pkey key;
  uint8_t hfss[kDigest];
  uint8_t hinf[kDigest];
  std::string hashes;  // the side file, when given
};

// Loads the key and the digests of the fuses and info blocks; false after a complaint.
bool prepare_rsa(const Inputs& in, RsaInputs& out) {
  if (!load_key(in.rsa_path, in.pass, "--rsa", "RSA", out.key) ||
      !rsa_modulus_fits(kVerify, "--rsa: " + in.rsa_path, out.key.get())) {
    return false;
  }
  // The side file holds Himg at byte 0, Hfss at 32 and Hinf at 64, so the copies need all 96
  // bytes. Himg is not copied out: check_rsa compares it with the digest of the image itself.
  if (!in.hashes_path.empty()) {
    if (!read_input(kVerify, in.hashes_path, out.hashes, 3 * kDigest)) return false;
    const auto* h = reinterpret_cast<const uint8_t*>(out.hashes.data());
    memcpy(out.hfss, h + kDigest, kDigest);
    memcpy(out.hinf, h + 2 * kDigest, kDigest);
    return true;
  }
  std::string fuses, info;
  return read_input(kVerify, in.fuses_path, fuses, kBlock) &&
         read_input(kVerify, in.info_path, info, kBlock) &&
         digest(reinterpret_cast<const uint8_t*>(fuses.data()), kBlock, out.hfss) &&
         digest(reinterpret_cast<const uint8_t*>(info.data()), kBlock, out.hinf);
}

// The RSA checks: modulus, n0inv, the hash words and the signature.
bool check_rsa(const Inputs& in, const RsaInputs& rsa, const uint8_t* header,
               const uint8_t himg[kDigest], Report& report) {
  EVP_PKEY* key = rsa.key.get();
  const uint8_t* hfss = rsa.hfss;
  const uint8_t* hinf = rsa.hinf;
  // This only compares the side file with the image. The signature check below uses the himg
  // computed from the image, so a stale side file cannot stand in for it.
  if (!rsa.hashes.empty()) {
    const auto* h = reinterpret_cast<const uint8_t*>(rsa.hashes.data());
    report.line("hashes", memcmp(h, himg, kDigest) == 0,
                "Himg " + lower_hex(h, kDigest) + " in " + in.hashes_path +
                    ", the image hashes to " + lower_hex(himg, kDigest));
  }

  // It must start as null: OpenSSL then allocates the number, and the caller has to free it, which
  // n does from here on.
  BIGNUM* raw_n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw_n) != 1) {
    complain(kVerify, "--rsa: %s: cannot read its modulus", in.rsa_path.c_str());
    return false;
  }
  const Bignum n(raw_n);
  const int n_bytes = BN_num_bytes(n.get());
  uint8_t n_le[signed_header::kKeyModulus.size];
  // The header keeps the modulus with its least significant byte first. The conversion fills the
  // whole field, padding a shorter modulus with zeros at the end, and fails if the number does not
  // fit.
  if (BN_bn2lebinpad(n.get(), n_le, sizeof n_le) != static_cast<int>(sizeof n_le)) {
    complain(kVerify, "cannot convert the modulus");
    return false;
  }
  report.line("key_modulus", memcmp(n_le, header + signed_header::kKeyModulus.at, sizeof n_le) == 0,
              "differs from the modulus of " + in.rsa_path);

  // n0inv = -n^-1 mod 2^32, computed here with big numbers.
  const BnCtx bn(BN_CTX_new());
  const Bignum m32(BN_new()), low(BN_new()), inv(BN_new()), r(BN_new()), rinv(BN_new()),
      v(BN_lebin2bn(header + signed_header::kSignature.at, signed_header::kSignature.size,
                    nullptr)),
      s(BN_new());
  // BN_new gives zero, so setting bit 32 makes 2^32. An RSA modulus is odd, so its low word has an
  // inverse. With a low word of 3 the inverse is 0xaaaaaaab, and 2^32 minus that is 0x55555555; 3
  // * 0x55555555 is 0xffffffff, which is -1 mod 2^32. The result is below 2^32, so the cast after
  // it loses nothing.
  if (!bn || !m32 || !low || !inv || !r || !rinv || !v || !s || BN_set_bit(m32.get(), 32) != 1 ||
      BN_nnmod(low.get(), n.get(), m32.get(), bn.get()) != 1 ||
      BN_mod_inverse(inv.get(), low.get(), m32.get(), bn.get()) == nullptr ||
      BN_sub(inv.get(), m32.get(), inv.get()) != 1) {
    complain(kVerify, "cannot compute n0inv of %s", in.rsa_path.c_str());
    return false;
  }
  const auto n0inv = static_cast<uint32_t>(BN_get_word(inv.get()));
  const SignedHeader fields = signed_header::decode(header);
  const uint32_t stored_n0inv = fields.key_n0inv;
  report.line("key_n0inv", n0inv == stored_n0inv,
              hex32(stored_n0inv) + " in the header, the key's is " + hex32(n0inv));

  // The header keeps just the first 4 bytes of each digest, so these three lines compare 4 bytes
  // but print the full digest. The whole digests are covered by the signature check.
  report.line("img_hash_word", memcmp(fields.img_hash_word, himg, 4) == 0,
              lower_hex(fields.img_hash_word, 4) + " in the header, the image hashes to " +
                  lower_hex(himg, kDigest));
  report.line("fuses_hash_word", memcmp(fields.fuses_hash_word, hfss, 4) == 0,
              lower_hex(fields.fuses_hash_word, 4) + " in the header, the fuses hash to " +
                  lower_hex(hfss, kDigest));
  report.line("info_hash_word", memcmp(fields.info_hash_word, hinf, 4) == 0,
              lower_hex(fields.info_hash_word, 4) + " in the header, the info hashes to " +
                  lower_hex(hinf, kDigest));

  // The header holds v = s * 2^3072 mod n: s = v * (2^3072)^-1 mod n.
  if (BN_cmp(v.get(), n.get()) >= 0) {
    // The multiplication below reduces its input, so without this test v + n would be accepted as
    // another form of v. It is a finding about the image, hence a failed line and true; false is
    // kept for checks that could not be carried out, which run_verify turns into kError.
    report.line("rsa_signature", false, "the stored value is not below the modulus");
    return true;
  }
  // The power comes from the field's size, not from the key's length. In small numbers, with n =
  // 11 and 2^4 in place of 2^3072: r = 16 mod 11 = 5 and its inverse is 9. A signature s = 7 is
  // stored as v = 7 * 16 mod 11 = 2, and 2 * 9 mod 11 gives back 7.
  if (BN_set_bit(r.get(), static_cast<int>(signed_header::kSignature.size * 8)) != 1 ||
      BN_nnmod(r.get(), r.get(), n.get(), bn.get()) != 1 ||
      BN_mod_inverse(rinv.get(), r.get(), n.get(), bn.get()) == nullptr ||
      BN_mod_mul(s.get(), v.get(), rinv.get(), n.get(), bn.get()) != 1) {
    complain(kVerify, "cannot convert the stored signature");
    return false;
  }
  // RSA verification wants a big-endian signature exactly as long as the modulus, so a small s is
  // padded with leading zeros.
  std::vector<uint8_t> sig(static_cast<size_t>(n_bytes));
  if (BN_bn2binpad(s.get(), sig.data(), n_bytes) != n_bytes) {
    complain(kVerify, "cannot convert the stored signature");
    return false;
  }
  // The signed message is these 96 bytes in this order, and signature_verifies hashes them once
  // more. The RSA signature therefore reaches the image, fuses and info only through their
  // digests.
  uint8_t message[3 * kDigest];
  memcpy(message, himg, kDigest);
  memcpy(message + kDigest, hfss, kDigest);
  memcpy(message + 2 * kDigest, hinf, kDigest);
  report.line("rsa_signature",
              signature_verifies(key, sig.data(), sig.size(), message, sizeof message),
              "does not verify with " + in.rsa_path);
  return true;
}

// The ECDSA checks: the type word and r, s over the body.
bool check_ecdsa(const Inputs& in, EVP_PKEY* key, const Image& img, Report& report) {
  const uint8_t* header = img.mem + img.base;
  const uint32_t type = signed_header::decode(header).ecdsa_type;
  // A wrong type word is reported but does not stop the signature check, so both lines are
  // printed.
  report.line("ecdsa_type", type == 1, std::to_string(type) + " in the header, expected 1");
  EcdsaSig sig(ECDSA_SIG_new());
  Bignum r(BN_lebin2bn(header + signed_header::kEcdsaR.at, signed_header::kEcdsaR.size, nullptr));
  Bignum s(BN_lebin2bn(header + signed_header::kEcdsaS.at, signed_header::kEcdsaS.size, nullptr));
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they still belong to the
  // two Bignums, so the releases must come after this test; without them both numbers would be
  // freed twice.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    complain(kVerify, "cannot build the ECDSA signature");
    return false;
  }
  // The signature owns both numbers now.
  static_cast<void>(r.release());
  static_cast<void>(s.release());
  // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself; owned frees it.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) {
    complain(kVerify, "cannot build the ECDSA signature");
    return false;
  }
  const Der owned(der);
  // The ECDSA signature covers what follows the header, not the header's own fields. The
  // subtraction would wrap for an image shorter than kHeaderSize, which run_verify has turned away
  // before calling.
  const size_t body = static_cast<size_t>(img.high - img.base) - kHeaderSize;
  report.line(
      "ecdsa_signature",
      signature_verifies(key, der, static_cast<size_t>(der_len), header + kHeaderSize, body),
      "does not verify with " + in.ecdsa_path);
  return true;
}

}  // namespace

// Works in a fixed order: options, keys and digests, image, then the checks, so bad arguments or
// unreadable inputs end the run before any check line is printed. kError means that a check could
// not be made, kFailed that the image is too short or a check did not pass.
int run_verify(int argc, char* argv[]) {
  Inputs in;
  std::optional<uint32_t> address;
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    // These two ids must be dealt with first, since whatever is left is used as an index into
    // slots.
    if (id == kAddressId) return parse_address(kVerify, arg, address);
    if (id == kPassphraseFile) return read_passphrase_file(kVerify, arg, in.pass);
    std::string* slots[] = {&in.rsa_path, &in.ecdsa_path, &in.fuses_path, &in.info_path,
                            &in.hashes_path};
    // Checking needs no login: a URI's PIN is masked at once.
    *slots[id - kRsa] = shown_key(arg);
    return true;
  };
  if (auto done = parse(kVerify, argc, argv,
                        {{"rsa", required_argument, nullptr, kRsa},
                         {"ecdsa", required_argument, nullptr, kEcdsa},
                         {"fuses", required_argument, nullptr, kFuses},
                         {"info", required_argument, nullptr, kInfo},
                         {"hashes", required_argument, nullptr, kHashes},
                         kAddressOption,
                         passphrase_option()},
                        handle, 1, 1, files)) {
    return *done;
  }
  if (in.rsa_path.empty() && in.ecdsa_path.empty()) {
    complain(kVerify, "nothing to check: give --rsa, --ecdsa or both");
    return kError;
  }
  // True when either block file is given, so even --fuses alone conflicts with --hashes, and
  // neither is accepted without --rsa.
  const bool blocks = !in.fuses_path.empty() || !in.info_path.empty();
  if (!in.rsa_path.empty() && in.hashes_path.empty() &&
      (in.fuses_path.empty() || in.info_path.empty())) {
    complain(kVerify, "--rsa needs --fuses and --info, or --hashes");
    return kError;
  }
  if (blocks && !in.hashes_path.empty()) {
    complain(kVerify, "--hashes excludes --fuses and --info");
    return kError;
  }
  if (in.rsa_path.empty() && (blocks || !in.hashes_path.empty())) {
    complain(kVerify, "--fuses, --info and --hashes go with --rsa");
    return kError;
  }

  RsaInputs rsa;
  ossl::Pkey ecdsa;
  if (!in.rsa_path.empty() && !prepare_rsa(in, rsa)) return kError;
  if (!in.ecdsa_path.empty() && !load_key(in.ecdsa_path, in.pass, "--ecdsa", "P-256", ecdsa)) {
    return kError;
  }
  const ImagePtr img = new_image();
  if (!load_image(kVerify, files[0], false, address, *img)) return kError;
  const auto size = static_cast<uint32_t>(img->high - img->base);
  // Everything below reads header fields at fixed offsets, so a short image has to stop here. It
  // counts as a failed check, not as an error.
  if (size < kHeaderSize) {
    complain(kVerify, "%s: %u bytes, shorter than a signed header", files[0].c_str(), size);
    return kFailed;
  }
  const uint8_t* header = img->mem + img->base;
  Report report;
  const uint32_t stored_size = signed_header::decode(header).image_size;
  report.line("image_size", stored_size == size,
              hex32(stored_size) + " in the header, the image has " + hex32(size));
  if (!in.rsa_path.empty()) {
    uint8_t himg[kDigest];
    // Himg runs from kHimgFrom to the end of the image. The length cannot wrap as long as
    // kHimgFrom is no larger than kHeaderSize.
    if (!digest(header + kHimgFrom, size - kHimgFrom, himg)) return kError;
    if (!check_rsa(in, rsa, header, himg, report)) return kError;
  }
  // The key is set only when --ecdsa was given, because load_key succeeds only with a key in hand.
  if (ecdsa && !check_ecdsa(in, ecdsa.get(), *img, report)) return kError;
  return report.failed() ? kFailed : kDone;
}

}  // namespace fwimage
