#pragma once

// What the PKCS#11 area's files share: URIs, sessions, PINs, objects and
// their attributes, the public half of a key and its checks.

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/secret.h"
#include "imagelib/pkcs11/pkcs11.h"

namespace pkcs11 {

using Bytes = std::vector<uint8_t>;

// The longest PIN taken, from any source.
inline constexpr size_t kPinMax = 255;

struct UriFree {
  void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
using Uri = std::unique_ptr<P11KitUri, UriFree>;

// Strings p11-kit hands over to be freed.
struct CFree {
  void operator()(char* p) const { free(p); }
};
using CString = std::unique_ptr<char, CFree>;

// Sets why and returns false, for one-line returns.
bool fail(Failure* why, Refusal reason, std::string text);

// The text of a URI as p11-kit parses it; null, with why, for one it does
// not take or one with a path attribute it does not know (a misspelt one
// would otherwise match every key).
Uri parse_uri(const std::string& text, Failure* why);

// "CKR_PIN_INCORRECT", or "CKR 0x..." for a value without a name.
std::string rv_name(CK_RV rv);

// A blank-padded text field of the token's information, without its blanks.
std::string field(const unsigned char* text, size_t size);

// "'label'" of a token, for messages.
std::string token_name(const CK_TOKEN_INFO& info);
// text in single quotes, as names are shown in messages.
std::string quoted(const std::string& text);

// A URI naming a token or one object on it, for listings and messages:
// the token's label, manufacturer, model and serial, and the object's label
// and id when given, with the module-path or module-name of `from`.
std::string object_uri(const CK_TOKEN_INFO& info, const Bytes* label, const Bytes* id,
                       P11KitUri* from);

// One session on one token; logs out (when it logged in) and closes.
struct Session {
  Session(CK_FUNCTION_LIST* m, CK_SLOT_ID s, const CK_TOKEN_INFO& i, CK_SESSION_HANDLE h)
      : module(m), slot(s), info(i), handle(h) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CK_FUNCTION_LIST* module;
  CK_SLOT_ID slot;
  CK_TOKEN_INFO info;
  CK_SESSION_HANDLE handle;
  bool logged_in = false;
};

// A PIN for as long as it is needed, wiped when it goes.
struct HeldPin {
  Secret<kPinMax> value;
  size_t len = 0;
  bool given = false;  // a PIN was found (or the pad is to be used)
  bool pad = false;    // the token's own PIN pad reads it (protected authentication path)
};

// The PIN the URI gives (pin-value, or the pin-source file: a path or a
// file: URI, its final newline dropped), or the one typed on the terminal;
// false, with why, when there is none.
bool read_uri_pin(P11KitUri* uri, const CK_TOKEN_INFO& token, HeldPin& pin, Failure* why);

// The objects a template matches, at most `limit` + 1 of them; false with rv
// when the search fails.
bool find_objects(const Session& s, std::vector<CK_ATTRIBUTE>& tmpl, size_t limit,
                  std::vector<CK_OBJECT_HANDLE>& out, CK_RV* rv);

// One attribute's value; none when the object has none or hides it.
std::optional<Bytes> attribute(const Session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
std::optional<CK_ULONG> ulong_attribute(const Session& s, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_TYPE type);
std::optional<bool> bool_attribute(const Session& s, CK_OBJECT_HANDLE object,
                                   CK_ATTRIBUTE_TYPE type);

// The public key of a public-key object or an X.509 certificate; null, with
// why (kUnfitKey for a key no signed header can take), when it cannot be
// made or fails the checks of a key file.
ossl::Pkey public_key_of(const Session& s, CK_OBJECT_HANDLE object, Failure* why);

// "RSA 2048 bits", "EC P-256", "EC secp384r1", ... for listings.
std::string key_type_text(const Session& s, CK_OBJECT_HANDLE object);

}  // namespace pkcs11
