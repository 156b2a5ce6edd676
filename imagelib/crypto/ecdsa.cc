/*
 * Signs and verifies messages with ECDSA over SHA-256, and supplies the P-256 key, point and
 * encoding helpers it builds on. Signatures pass between the DER form OpenSSL uses and pairs of
 * eight-word integers. An operation runs init, any number of updates, then sign or verify. One
 * digest context and one stage field serve both directions, so starting either drops whatever was
 * in progress, and a call at the wrong stage does no cryptographic work. Signing uses the held
 * private key or, when a signer was given, hashes here and passes the digest to it.
 */
#include "imagelib/crypto/ecdsa.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/crypto/key_file.h"
#include "imagelib/sys/endian.h"

namespace {

using p256::kDerMax;

// p256_int from and to 32 big-endian bytes.
void to_be_bytes(const p256_int& v, uint8_t out[p256::kScalarSize]) {
  // Word 0 is the least significant, so the words go out in reverse: a[7] fills out[0..3] and a[0]
  // fills out[28..31]. The value 1 (a[0] = 1) ends up as 31 zero bytes and a final 01.
  for (size_t i = 0; i < 8; ++i) store_be32(out + 4 * i, v.a[7 - i]);
}

p256_int from_be_bytes(const uint8_t in[p256::kScalarSize]) {
  p256_int v;
  for (size_t i = 0; i < 8; ++i) v.a[7 - i] = load_be32(in + 4 * i);
  return v;
}

// A call into OpenSSL that cannot fail on a usable key: its text and abort.
void guard(bool holds, const char* text) {
  // Callers put the OpenSSL call itself in the argument, so it has already run by now, in release
  // builds too.
  if (holds) return;
  fputs(text, stderr);
  abort();
}

// The DER walk's checks stay on in release builds; a failed one is kept with
// its text and line, for the report in the form of a failed assert.
struct DerWalk {
  const uint8_t* sig;
  size_t sig_len;
  p256::DerRefusal failed;

  bool check(bool holds, const char* expr, unsigned line) {
    // Only the first failure is kept. The line is that of the caller's check, since __LINE__
    // expands there.
    if (!holds && !failed.check) failed = {expr, line};
    return holds;
  }

  // Reads the INTEGER at sig[pos] into v, zero-extended; returns the position
  // after it, or 0 (with failed set). The sign byte of a 33-byte value is dropped.
  size_t integer(size_t pos, p256_int* v) {
    // The order matters: each bound is tested before the byte it covers is read, and || stops at
    // the first failure.
    if (!check(pos < sig_len, "src < sig + sig_len", __LINE__) ||
        !check(sig[pos++] == 0x02, "*src++ == 0x02", __LINE__) ||
        !check(pos < sig_len, "src < sig + sig_len", __LINE__))
      return 0;
    size_t len = sig[pos++];
    // The cap also turns away long-form DER lengths, whose first byte is 0x80 or more. The second
    // check keeps the copy below inside the signature.
    if (!check(len <= 33, "len <= 33", __LINE__) ||
        !check(pos + len <= sig_len, "src + len <= sig + sig_len", __LINE__))
      return 0;
    if (len == 33) {
      ++pos;
      len = 32;
    }
    // Short values are right-aligned: the single byte 05 lands in be[31] with 31 zeros before it.
    uint8_t be[p256::kScalarSize] = {};
    memcpy(be + sizeof be - len, sig + pos, len);
    *v = from_be_bytes(be);
    return pos + len;
  }
};

// Appends v as a minimal DER INTEGER; returns the bytes written (at most 35).
size_t put_der_integer(const p256_int& v, uint8_t* out) {
  uint8_t be[p256::kScalarSize];
  to_be_bytes(v, be);
  // Leading zeros are dropped but the last byte stays, so zero is still written with one content
  // byte, as 02 01 00.
  size_t skip = 0;
  while (skip + 1 < sizeof be && be[skip] == 0) ++skip;
  // DER integers are signed: a set top bit would read as negative, so a zero byte goes in front.
  // The value 0x80 becomes 02 02 00 80, and a full 32-byte value with its top bit set takes the
  // maximum of 35 bytes.
  const size_t pad = (be[skip] & 0x80) ? 1 : 0;
  const size_t len = sizeof be - skip + pad;
  out[0] = 0x02;
  out[1] = static_cast<uint8_t>(len);
  if (pad) out[2] = 0x00;
  memcpy(out + 2 + pad, be + skip, sizeof be - skip);
  return 2 + len;
}

// Why this key cannot sign with its own private part, or null when it can.
const char* private_key_refusal(const EVP_PKEY* pkey) {
  // The order decides the message: private_scalar also gives null for a missing key or another
  // curve, so those causes are ruled out before the private part is called absent.
  if (!p256::is_ec_key(pkey)) return "no EC key loaded";
  if (!p256::is_p256_key(pkey)) return "key is not on P-256";
  const ossl::SecureBignum d = p256::private_scalar(pkey);
  if (!d) return "key has no private part";
  if (!p256::scalar_in_range(d.get())) return "private key is out of range";
  return nullptr;
}

// Prints the words least significant first, the order of p256_int's array, so the line works as a
// C++ initializer.
void print_coordinate(const char* name, const uint8_t be[p256::kScalarSize]) {
  const p256_int v = from_be_bytes(be);
  printf("const p256_int %s = {{ ", name);
  for (size_t i = 0; i < 8; ++i) printf("%s0x%08X", i == 0 ? "" : ", ", v.a[i]);
  printf(" }};\n");
}

}  // namespace

bool p256::read_der_signature(const uint8_t* sig, size_t sig_len, uint32_t* r, uint32_t* s,
                              DerRefusal* why) {
  // SEQUENCE { INTEGER r, INTEGER s }; the walk follows the DER lengths.
  DerWalk walk{sig, sig_len, {}};
  p256_int rv, sv;
  size_t pos = 0;
  if (walk.check(sig != nullptr && pos < sig_len, "src < sig + sig_len", __LINE__) &&
      walk.check(sig[pos++] == 0x30, "*src++ == 0x30", __LINE__)) {
    ++pos;  // the sequence length
    pos = walk.integer(pos, &rv);
    if (pos != 0) walk.integer(pos, &sv);
  }
  // The reason is handed over on success too, with a null check. r and s are written only after
  // both integers have parsed, so a refusal leaves them untouched.
  if (why) *why = walk.failed;
  if (walk.failed.check) return false;
  memcpy(r, rv.a, sizeof rv.a);
  memcpy(s, sv.a, sizeof sv.a);
  return true;
}

size_t p256::write_der_signature(const p256_int& r, const p256_int& s, uint8_t out[kDerMax]) {
  // The two header bytes are filled last, once the length is known. Two integers of at most 35
  // bytes give at most 70, below 128, so one length byte is enough; the whole is at most 72.
  size_t len = 2;
  len += put_der_integer(r, out + len);
  len += put_der_integer(s, out + len);
  out[0] = 0x30;
  out[1] = static_cast<uint8_t>(len - 2);
  return len;
}

void p256::split_raw_signature(const uint8_t raw[kRawSignatureSize], p256_int* r, p256_int* s) {
  *r = from_be_bytes(raw);
  *s = from_be_bytes(raw + kScalarSize);
}

namespace p256 {

ossl::EcGroup new_group() {
  return ossl::EcGroup(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

ossl::Pkey load_pem_key(const std::string& path) { return load_pem_key_file(path).key; }

bool is_ec_key(const EVP_PKEY* pkey) { return pkey != nullptr && EVP_PKEY_is_a(pkey, "EC"); }

bool is_p256_key(const EVP_PKEY* pkey) {
  if (!is_ec_key(pkey)) return false;
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) {
    ERR_clear_error();  // explicit curve parameters have no name
    return false;
  }
  // The group name may be OpenSSL's own (prime256v1) or the NIST one (P-256). Each lookup knows
  // just one of the two families, so both are tried.
  return OBJ_sn2nid(name) == NID_X9_62_prime256v1 ||
         EC_curve_nist2nid(name) == NID_X9_62_prime256v1;
}

ossl::SecureBignum private_scalar(const EVP_PKEY* pkey) {
  BIGNUM* raw = nullptr;
  // raw stays null when the key is refused or has no private part, and the result is then null.
  // Otherwise OpenSSL allocates the number and the returned holder owns it.
  if (!is_p256_key(pkey) || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    ERR_clear_error();
  }
  return ossl::SecureBignum(raw);
}

bool scalar_in_range(const BIGNUM* d) {
  const ossl::EcGroup group = new_group();
  // Accepts 1 to order - 1. Zero and the order itself would both give the point at infinity. A
  // group that cannot be created counts as out of range.
  return d != nullptr && group && !BN_is_zero(d) && !BN_is_negative(d) &&
         BN_cmp(d, EC_GROUP_get0_order(group.get())) < 0;
}

ossl::EcPoint public_point(const EVP_PKEY* pkey, const EC_GROUP* group) {
  if (group == nullptr || !is_p256_key(pkey)) return nullptr;
  // The key may keep its point in any form; it is decoded on the group.
  uint8_t raw[2 * kScalarSize + 1];
  // The buffer holds the 65-byte uncompressed form, the longest for this curve; a compressed point
  // takes 33.
  size_t raw_len = 0;
  ossl::EcPoint point(EC_POINT_new(group));
  const bool decoded = point &&
                       EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, raw,
                                                       sizeof raw, &raw_len) == 1 &&
                       EC_POINT_oct2point(group, point.get(), raw, raw_len, nullptr) == 1;
  // A file may hold the point at infinity (an empty point, or one computed
  // from a scalar of 0 or the order): no key has it, and it has no
  // uncompressed form.
  if (!decoded || EC_POINT_is_at_infinity(group, point.get()) == 1) {
    ERR_clear_error();
    return nullptr;
  }
  return point;
}

size_t encode_public_point(const EVP_PKEY* pkey, const EC_GROUP* group, uint8_t out[kPointSize]) {
  memset(out, 0, kPointSize);
  const ossl::EcPoint point = public_point(pkey, group);
  if (point && EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out,
                                  kPointSize, nullptr) == kPointSize) {
    return kPointSize;
  }
  ERR_clear_error();
  // Cleared again because a failed encoding may already have written part of the point.
  memset(out, 0, kPointSize);
  return 0;
}

}  // namespace p256

// Only lays out the bytes; whether the point is on the curve is checked where they are decoded.
void point_from_p256(const p256_int& x, const p256_int& y, uint8_t out[65]) {
  out[0] = 0x04;
  to_be_bytes(x, out + 1);
  to_be_bytes(y, out + 1 + p256::kScalarSize);
}

ECDSA::ECDSA(const std::string& path) : pkey_(p256::load_pem_key(path)), ctx_(EVP_MD_CTX_new()) {
  if (!pkey_) fprintf(stderr, "ECDSA: failed to load ECDSA key from '%s'\n", path.c_str());
}

ECDSA::ECDSA(ossl::Pkey key) : pkey_(std::move(key)), ctx_(EVP_MD_CTX_new()) {}

ECDSA::ECDSA(const p256_int& x, const p256_int& y) : ctx_(EVP_MD_CTX_new()) {
  uint8_t b[p256::kPointSize];
  point_from_p256(x, y, b);
  const ossl::EcGroup group = p256::new_group();
  const ossl::EcPoint point(group ? EC_POINT_new(group.get()) : nullptr);
  guard(point != nullptr, "EC_POINT_oct2point(group, point, b, sizeof(b), 0) == 1");
  // This decoding is just the curve check: the key below is built from the bytes in b, not from
  // point. A refused point leaves pkey_ null, so ok() is false and verify fails.
  if (EC_POINT_oct2point(group.get(), point.get(), b, sizeof b, nullptr) != 1) {
    ERR_clear_error();
    fprintf(stderr, "ECDSA: public point is not on P-256\n");
    return;
  }
  const ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  guard(bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                               SN_X9_62_prime256v1, 0) == 1,
        "EC_KEY_set_group(key, group) == 1");
  // The builder refers to b without copying it, so b must stay alive until OSSL_PARAM_BLD_to_param
  // has run.
  guard(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, b, sizeof b) == 1,
        "EC_KEY_set_public_key(key, point) == 1");
  const ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  const ossl::PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  guard(params && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
            EVP_PKEY_fromdata(pctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
        "EVP_PKEY_set1_EC_KEY(pkey, key) == 1");
  pkey_.reset(made);
}

ECDSA::~ECDSA() {
  pkey_.reset();
  ctx_.reset();
}

bool ECDSA::ok() const { return p256::is_ec_key(pkey_.get()); }

size_t ECDSA::export_public_key(uint8_t out[65]) const {
  const ossl::EcGroup group = p256::new_group();
  return p256::encode_public_point(pkey_.get(), group.get(), out);
}

void ECDSA::print_public_key() const {
  const ossl::EcGroup group = p256::new_group();
  // public_point refuses the point at infinity, so the encoding below has its full 65 bytes: the
  // 0x04 tag, x at 1 to 32, y at 33 to 64.
  const ossl::EcPoint point = p256::public_point(pkey_.get(), group.get());
  if (!point) {
    fprintf(stderr, "ECDSA: no P-256 public key to print\n");
    return;
  }
  uint8_t buf[p256::kPointSize];
  guard(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf,
                           nullptr) == sizeof(buf),
        "EC_POINT_point2oct(EC_KEY_get0_group(key_), ep, POINT_CONVERSION_UNCOMPRESSED, buf, "
        "sizeof(buf), NULL) == sizeof(buf)");
  print_coordinate("pub_x", buf + 1);
  print_coordinate("pub_y", buf + 1 + p256::kScalarSize);
}

// Only the signer's address is kept, and the destructor does not release it: the signer must
// outlive any signing through this object.
ECDSA::ECDSA(Signer& signer)
    : pkey_(public_half(signer.public_key())), ctx_(EVP_MD_CTX_new()), signer_(&signer) {}

// With a signer, pkey_ holds just the public half, so looking for a private part would refuse a
// working setup. The curve and the signer's kind are checked instead.
const char* ECDSA::sign_refusal() const {
  if (!signer_) return private_key_refusal(pkey_.get());
  if (!p256::is_p256_key(pkey_.get())) return "key is not on P-256";
  if (signer_->kind() != SignatureKind::kEcdsaP256) return "its signer makes no ECDSA signatures";
  return nullptr;
}

void ECDSA::sign_init() {
  // Going idle first means a refused init cannot leave an earlier operation open for the updates
  // and sign that follow.
  stage_ = Stage::kIdle;
  if (sign_refusal() != nullptr) return;  // reported by sign
  if (signer_) {
    // The signer takes a finished digest, so the context only hashes here; in the other branch
    // OpenSSL hashes and signs in one context.
    guard(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1,
          "EVP_DigestInit_ex(ctx_, EVP_sha256(), NULL) == 1");
  } else {
    guard(ctx_ && EVP_DigestSignInit(ctx_.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) == 1,
          "EVP_DigestSignInit(ctx_, NULL, EVP_sha256(), NULL, pkey_) == 1");
  }
  stage_ = Stage::kSigning;
}

void ECDSA::sign_update(const uint8_t* data, size_t n) {
  if (stage_ != Stage::kSigning) return;
  if (signer_) {
    guard(EVP_DigestUpdate(ctx_.get(), data, n) == 1, "EVP_DigestUpdate(ctx_, data, n) == 1");
    return;
  }
  guard(EVP_DigestSignUpdate(ctx_.get(), data, n) == 1, "EVP_DigestSignUpdate(ctx_, data, n) == 1");
}

bool ECDSA::sign(uint32_t* r, uint32_t* s) {
  // Every path that returns false leaves both halves zero, so a caller never picks up an old
  // signature.
  memset(r, 0, p256::kScalarSize);
  memset(s, 0, p256::kScalarSize);
  if (stage_ != Stage::kSigning) {
    // The refusal is worked out afresh here. Null means the key could sign but no signing is open,
    // for instance after a second sign without a new init.
    const char* why = sign_refusal();
    fprintf(stderr, "ECDSA: cannot sign: %s\n", why != nullptr ? why : "sign_init not called");
    stage_ = Stage::kIdle;
    return false;
  }
  stage_ = Stage::kIdle;
  if (signer_) return sign_elsewhere(r, s);
  uint8_t sig[kDerMax];
  size_t sig_len = sizeof sig;
  guard(EVP_DigestSignFinal(ctx_.get(), sig, &sig_len) == 1,
        "EVP_DigestSignFinal(ctx_, sig, &sig_len) == 1");
  p256::DerRefusal why;
  if (!p256::read_der_signature(sig, sig_len, r, s, &why)) {
    fprintf(stderr,
            "%s: common/ecdsa.cc:%u: bool ECDSA::sign(uint32_t *, uint32_t *): Assertion `%s' "
            "failed.\n",
            program_invocation_short_name, why.line, why.check);
    abort();
  }
  return true;
}

bool ECDSA::sign_elsewhere(uint32_t* r, uint32_t* s) {
  uint8_t digest[32];
  unsigned digest_len = 0;
  guard(EVP_DigestFinal_ex(ctx_.get(), digest, &digest_len) == 1 && digest_len == sizeof digest,
        "EVP_DigestFinal_ex(ctx_, digest, &digest_len) == 1");
  // The signer has checked the signature against the key before it returns one.
  std::vector<uint8_t> sig;
  const int result = signer_->sign_digest(digest, pkey_.get(), sig);
  // Only 1 counts as success; any other result is printed and r and s stay zero.
  if (result != 1) {
    fprintf(stderr, "ECDSA: cannot sign: its signer gave %d\n", result);
    return false;
  }
  if (sig.size() != p256::kRawSignatureSize) {
    fprintf(stderr, "ECDSA: cannot sign: its signer gave %zu bytes, not r and s\n", sig.size());
    return false;
  }
  // The signer returns r and s as big-endian bytes, one after the other; the split turns them into
  // words, least significant first, as in the local path.
  p256_int rv, sv;
  p256::split_raw_signature(sig.data(), &rv, &sv);
  memcpy(r, rv.a, sizeof rv.a);
  memcpy(s, sv.a, sizeof sv.a);
  return true;
}

void ECDSA::verify_init() {
  stage_ = Stage::kIdle;
  if (!ok()) return;  // verify then fails
  guard(ctx_ && EVP_DigestVerifyInit(ctx_.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) == 1,
        "EVP_DigestVerifyInit(ctx_, NULL, EVP_sha256(), NULL, pkey_) == 1");
  stage_ = Stage::kVerifying;
}

void ECDSA::verify_update(const uint8_t* data, size_t n) {
  if (stage_ != Stage::kVerifying) return;
  guard(EVP_DigestVerifyUpdate(ctx_.get(), data, n) == 1,
        "EVP_DigestVerifyUpdate(ctx_, data, n) == 1");
}

bool ECDSA::verify(const p256_int& r, const p256_int& s) {
  if (stage_ != Stage::kVerifying) return false;
  // Each verify_init allows one verify; a second call returns false until verification is started
  // again.
  stage_ = Stage::kIdle;
  uint8_t der[kDerMax];
  // OpenSSL expects the signature in DER, so the two integers are encoded again first.
  const size_t len = p256::write_der_signature(r, s, der);
  // Only 1 is a match: 0 (mismatch) and negative results (errors) both give false, and the error
  // queue is cleared so that later OpenSSL calls do not see stale entries.
  const bool good = EVP_DigestVerifyFinal(ctx_.get(), der, len) == 1;
  if (!good) ERR_clear_error();
  return good;
}
