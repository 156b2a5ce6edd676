// Objects on a token: finding them, reading their attributes, and the public
// key they hold, checked as a key file's would be.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/pkcs11/pkcs11_internal.h"

namespace pkcs11 {

namespace {

using Bignum = ossl::Ptr<BIGNUM, BN_free>;
using X509Ptr = ossl::Ptr<X509, X509_free>;
using Asn1Object = ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;

// Attribute values beyond this (a certificate chain, a hostile module) are not read.
constexpr CK_ULONG kAttributeMax = 1 << 20;
// CKA_EC_PARAMS of P-256: the DER OID 1.2.840.10045.3.1.7 (prime256v1).
constexpr uint8_t kP256Params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A public key of the type from the numbers in bld.
ossl::Pkey public_from(const char* type, OSSL_PARAM_BLD* bld) {
  // Building the array copies the numbers, so whatever was pushed into bld has to stay alive only
  // up to this call.
  const ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  const ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return ossl::Pkey(made);
}

// Both numbers are big-endian, as PKCS#11 gives them. The builder holds pointers to bn_n and bn_e,
// not copies, so the two must live until public_from has made its parameters.
ossl::Pkey rsa_key(const Bytes& n, const Bytes& e) {
  const Bignum bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  const Bignum bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  const ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  return public_from("RSA", bld.get());
}

// CKA_EC_POINT holds the point as a DER OCTET STRING; some tokens give it bare.
bool point_bytes(const Bytes& attr, const uint8_t** point) {
  // Both forms begin with 0x04: bare, it marks an uncompressed point; in DER, it is the OCTET
  // STRING tag. The total length tells them apart, the DER form being two bytes longer for tag and
  // length. The result points into attr, which must outlive it.
  if (attr.size() == p256::kPointSize && attr[0] == 0x04) {
    *point = attr.data();
    return true;
  }
  if (attr.size() == p256::kPointSize + 2 && attr[0] == 0x04 && attr[1] == p256::kPointSize) {
    *point = attr.data() + 2;
    return true;
  }
  return false;
}

// OpenSSL checks the point while it builds the key, so coordinates that are not on the curve give
// null.
ossl::Pkey p256_key(const uint8_t point[p256::kPointSize]) {
  const ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1,
                                      0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                       p256::kPointSize) != 1) {
    return nullptr;
  }
  return public_from("EC", bld.get());
}

// d2i_X509 moves the pointer it is given, hence the separate p. X509_get_pubkey returns a
// reference of its own, so the key stays valid after cert is freed here.
ossl::Pkey certificate_key(const Bytes& der) {
  const unsigned char* p = der.data();
  const X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return ossl::Pkey(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

// The checks of a key file: RSA of at most 3072 bits with an odd modulus, or
// a point on P-256 (not the point at infinity).
bool key_fits(const EVP_PKEY* key, Failure* why) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    switch (rsa_modulus_refusal(key)) {
      case ModulusRefusal::kFits:
        return true;
      case ModulusRefusal::kNoModulus:
        return fail(why, Refusal::kUnfitKey, "cannot read the RSA modulus");
      case ModulusRefusal::kEven:
        return fail(why, Refusal::kUnfitKey, "its modulus is even, so it is no RSA key");
      case ModulusRefusal::kTooLong:
        return fail(why, Refusal::kUnfitKey,
                    "RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) +
                        " bits: more than 3072 bits do not fit the header");
    }
    // Reached only with a value none of the cases names, which is refused too.
    return false;
  }
  if (!p256::is_ec_key(key)) {
    return fail(why, Refusal::kUnfitKey, "neither an RSA nor an EC key");
  }
  uint8_t point[p256::kPointSize];
  const ossl::EcGroup group = p256::new_group();
  // The encoded point itself is not used; only whether the encoding succeeds counts.
  if (!p256::is_p256_key(key) || p256::encode_public_point(key, group.get(), point) == 0) {
    return fail(why, Refusal::kUnfitKey, "EC key not on P-256");
  }
  return true;
}

// P-256 is matched by its bytes first because public_key_of compares the result with that exact
// text, while OpenSSL's short name for the curve is prime256v1. Other OIDs known to OpenSSL give
// their short name, such as secp384r1; what does not parse as a known OID gets the fallback text.
std::string curve_name(const Bytes& params) {
  if (params.size() == sizeof kP256Params &&
      memcmp(params.data(), kP256Params, params.size()) == 0) {
    return "P-256";
  }
  const unsigned char* p = params.data();
  const Asn1Object oid(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size())));
  const int nid = oid ? OBJ_obj2nid(oid.get()) : NID_undef;
  // A failed parse leaves entries in OpenSSL's error queue for this thread, where a later error
  // report could take them for its own.
  ERR_clear_error();
  const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  return sn ? sn : "on an unnamed curve";
}

std::string pkey_type_text(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA " + std::to_string(EVP_PKEY_get_bits(key)) + " bits";
  if (p256::is_p256_key(key)) return "EC P-256";
  char name[80];
  size_t len = 0;
  if (p256::is_ec_key(key) && EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1) {
    return std::string("EC ") + name;
  }
  ERR_clear_error();
  return "another kind of key";
}

}  // namespace

// Logout comes first because it needs a session handle that is still open. The module is called
// here, so it must still be loaded when a Session is destroyed.
Session::~Session() {
  if (logged_in) module->C_Logout(handle);
  module->C_CloseSession(handle);
}

// Gives at most limit + 1 handles, so a caller can tell too many matches from just enough: with
// limit 1, two handles mean the match is not unique. On failure *rv holds the first error, and out
// may hold part of the matches.
bool find_objects(const Session& s, std::vector<CK_ATTRIBUTE>& tmpl, size_t limit,
                  std::vector<CK_OBJECT_HANDLE>& out, CK_RV* rv) {
  out.clear();
  *rv = s.module->C_FindObjectsInit(s.handle, tmpl.data(), tmpl.size());
  if (*rv != CKR_OK) return false;
  // A token may hand the matches over a few at a time.
  CK_OBJECT_HANDLE batch[64];
  while (out.size() <= limit) {
    CK_ULONG got = 0;
    *rv = s.module->C_FindObjects(s.handle, batch, std::size(batch), &got);
    if (*rv != CKR_OK || got == 0) break;
    // A count larger than the batch is cut, so the copy never reads past the array.
    out.insert(out.end(), batch, batch + std::min<CK_ULONG>(got, std::size(batch)));
  }
  // The search is ended even when C_FindObjects failed, since a session holds one active search at
  // a time and a later C_FindObjectsInit would be refused.
  const CK_RV final_rv = s.module->C_FindObjectsFinal(s.handle);
  if (*rv == CKR_OK) *rv = final_rv;
  // The last batch can overshoot: with limit 1, a first batch of 64 handles is cut to 2.
  if (out.size() > limit + 1) out.resize(limit + 1);
  return *rv == CKR_OK;
}

// Asks twice: with a null pValue the module reports only the length, then it fills a buffer of
// that size. An attribute that is present but empty gives empty Bytes rather than nullopt, which
// is why public_key_of tests the modulus and exponent for emptiness itself.
std::optional<Bytes> attribute(const Session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  if (s.module->C_GetAttributeValue(s.handle, object, &attr, 1) != CKR_OK ||
      attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen > kAttributeMax) {
    return std::nullopt;
  }
  Bytes value(attr.ulValueLen);
  attr.pValue = value.data();
  // ulValueLen goes in as the buffer's size and comes back as the length written. A longer result
  // is refused, because the resize below would otherwise add zeros the token never gave; a shorter
  // one trims the value.
  if (s.module->C_GetAttributeValue(s.handle, object, &attr, 1) != CKR_OK ||
      attr.ulValueLen > value.size()) {
    return std::nullopt;
  }
  value.resize(attr.ulValueLen);
  return value;
}

std::optional<CK_ULONG> ulong_attribute(const Session& s, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_TYPE type) {
  const std::optional<Bytes> v = attribute(s, object, type);
  // The module stores the number in the host's own CK_ULONG form, so any other size cannot be read
  // as one.
  if (!v || v->size() != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG out;
  memcpy(&out, v->data(), sizeof out);
  return out;
}

std::optional<bool> bool_attribute(const Session& s, CK_OBJECT_HANDLE object,
                                   CK_ATTRIBUTE_TYPE type) {
  const std::optional<Bytes> v = attribute(s, object, type);
  if (!v || v->size() != sizeof(CK_BBOOL)) return std::nullopt;
  return (*v)[0] != CK_FALSE;
}

// A certificate gives its key from its DER value, any other object from its key attributes, and
// key_fits has the last word on both. An unreadable CKA_CLASS compares unequal to CKO_CERTIFICATE
// and so takes the attribute path; an unreadable CKA_KEY_TYPE equals neither type and ends as
// kUnfitKey.
ossl::Pkey public_key_of(const Session& s, CK_OBJECT_HANDLE object, Failure* why) {
  const std::optional<CK_ULONG> cls = ulong_attribute(s, object, CKA_CLASS);
  ossl::Pkey key;
  if (cls == CKO_CERTIFICATE) {
    const std::optional<Bytes> der = attribute(s, object, CKA_VALUE);
    if (der) key = certificate_key(*der);
    if (!key) {
      fail(why, Refusal::kNoPublicKey, "cannot read the key of the certificate");
      return nullptr;
    }
  } else {
    const std::optional<CK_ULONG> type = ulong_attribute(s, object, CKA_KEY_TYPE);
    if (type == CKK_RSA) {
      const std::optional<Bytes> n = attribute(s, object, CKA_MODULUS);
      const std::optional<Bytes> e = attribute(s, object, CKA_PUBLIC_EXPONENT);
      if (n && e && !n->empty() && !e->empty()) key = rsa_key(*n, *e);
    } else if (type == CKK_EC) {
      const std::optional<Bytes> params = attribute(s, object, CKA_EC_PARAMS);
      // Another curve is refused by name before the point is read. Missing parameters are not
      // refused here: key stays null and the check below reports kNoPublicKey.
      if (params && curve_name(*params) != "P-256") {
        fail(why, Refusal::kUnfitKey, "EC key not on P-256 (" + curve_name(*params) + ")");
        return nullptr;
      }
      const std::optional<Bytes> attr = attribute(s, object, CKA_EC_POINT);
      const uint8_t* point = nullptr;
      if (params && attr && point_bytes(*attr, &point)) key = p256_key(point);
    } else {
      fail(why, Refusal::kUnfitKey, "neither an RSA nor an EC key");
      return nullptr;
    }
    if (!key) {
      ERR_clear_error();
      fail(why, Refusal::kNoPublicKey, "cannot read the public key's numbers");
      return nullptr;
    }
  }
  if (!key_fits(key.get(), why)) return nullptr;
  return key;
}

// Only describes the object and applies none of the checks in key_fits, so a 4096-bit RSA key that
// public_key_of refuses still gets its size shown.
std::string key_type_text(const Session& s, CK_OBJECT_HANDLE object) {
  if (ulong_attribute(s, object, CKA_CLASS) != CKO_CERTIFICATE) {
    const std::optional<CK_ULONG> type = ulong_attribute(s, object, CKA_KEY_TYPE);
    if (type == CKK_EC) {
      const std::optional<Bytes> params = attribute(s, object, CKA_EC_PARAMS);
      return "EC " + (params ? curve_name(*params) : std::string("on an unknown curve"));
    }
    if (type != CKK_RSA) return "another kind of key";
    const std::optional<Bytes> n = attribute(s, object, CKA_MODULUS);
    const Bignum bn(n ? BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr) : nullptr);
    // The bits are counted from the highest one set, so a 2048-bit modulus sent as 257 bytes with
    // a leading zero still shows as 2048.
    return bn ? "RSA " + std::to_string(BN_num_bits(bn.get())) + " bits" : "RSA";
  }
  const std::optional<Bytes> der = attribute(s, object, CKA_VALUE);
  const ossl::Pkey key = der ? certificate_key(*der) : nullptr;
  ERR_clear_error();
  return key ? pkey_type_text(key.get()) : "a certificate without a readable key";
}

}  // namespace pkcs11
