// pkcs11: URIs (parsed and formatted by p11-kit), how messages show them,
// the PIN they give, and the names of the tokens' answers.

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imagelib/crypto/tty_prompt.h"
#include "imagelib/pkcs11/pkcs11_internal.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/hex.h"

namespace pkcs11 {

namespace {

// is_uri compares this byte for byte, so "PKCS11:" in capitals is not taken for a URI.
constexpr std::string_view kScheme = "pkcs11:";

// A pin-source value as a file name: a path, or a file: URI with an empty or
// "localhost" host (RFC 8089), its %XX escapes decoded. Empty for anything else.
std::string pin_file_name(const std::string& source) {
  // A scheme (RFC 3986: a letter, then letters, digits, "+", "-", "."; taken
  // to be at least two long) makes a URI; a path has none.
  const size_t colon = source.find(':');
  // The length test comes before source[0] is read, so an empty string never gets that far. "a:b"
  // has its colon at 1 and stays a path; "/run/pin:1" stays one too, because its first character
  // is no letter.
  const bool scheme =
      colon != std::string::npos && colon >= 2 &&
      std::isalpha(static_cast<unsigned char>(source[0])) &&
      std::all_of(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  // A path is returned untouched: a '%' in it is an ordinary character, and %XX is decoded only
  // for file: URIs.
  if (!scheme) return source;
  if (source.substr(0, colon) != "file") return "";
  // Five is the length of "file:". What is left is either "//host/path" or a bare "/path".
  std::string rest = source.substr(5);
  if (rest.rfind("//", 0) == 0) {
    const size_t slash = rest.find('/', 2);
    // For "//localhost/etc/pin" the slash is at 11, so the host is the 9 characters from 2 and
    // rest becomes "/etc/pin". Without a slash the count is npos, which substr clamps, and the
    // next line refuses the value.
    const std::string host = rest.substr(2, slash == std::string::npos ? slash : slash - 2);
    if (slash == std::string::npos || (!host.empty() && host != "localhost")) return "";
    rest = rest.substr(slash);
  }
  // Only absolute names pass: "file:pin" and a bare "file:" both end here.
  if (rest.empty() || rest[0] != '/') return "";
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Both digits must lie inside the string, so a '%' with fewer than two characters after it is
    // refused, not copied. "%2F" gives hi 2 and lo 15, hence 0x2F, a '/'.
    const int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(rest[i + 2]) : -1;
    if (lo < 0 || (hi | lo) == 0) return "";  // no NUL: it would cut the name short
    path += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return path;
}

// Copies the PIN into pin; false when it is too long.
bool hold(const uint8_t* bytes, size_t len, HeldPin& pin) {
  if (len > kPinMax) return false;
  memcpy(pin.value.bytes, bytes, len);
  pin.len = len;
  pin.given = true;
  return true;
}

// Reads the whole PIN from the file that source names. An empty file yields a PIN of length 0 that
// still counts as given.
bool pin_from_file(const std::string& source, HeldPin& pin, Failure* why) {
  const std::string path = pin_file_name(source);
  if (path.empty()) {
    return fail(why, Refusal::kPinSource,
                "pin-source '" + source + "' is neither a file name nor a file: URI");
  }
  // O_NOCTTY keeps a terminal device named here from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // One byte more than the longest PIN and its newline tells a longer file.
  Secret<kPinMax + 2> buf;
  size_t got = 0;
  if (!fd.valid() || !read_up_to(fd.get(), buf.bytes, sizeof buf.bytes, got)) {
    return fail(why, Refusal::kPinSource,
                "cannot read the PIN from '" + path + "': " + strerror(errno));
  }
  // Only one newline is dropped; a '\r' before it stays part of the PIN. A full buffer of kPinMax
  // + 2 bytes is still at least kPinMax + 1 long after this, so hold() refuses it.
  if (got > 0 && buf.bytes[got - 1] == '\n') --got;
  if (!hold(buf.bytes, got, pin)) {
    return fail(
        why, Refusal::kPinSource,
        "the PIN in '" + path + "' is longer than " + std::to_string(kPinMax) + " characters");
  }
  return true;
}

}  // namespace

// The result is always false, so that a bool function can record the reason and leave in one
// return statement. A null why drops the reason.
bool fail(Failure* why, Refusal reason, std::string text) {
  if (why) *why = Failure{reason, std::move(text)};
  return false;
}

// substr clamps its count, so an argument shorter than the scheme merely compares unequal.
bool is_uri(std::string_view arg) { return arg.substr(0, kScheme.size()) == kScheme; }

// Works on the raw text without p11-kit, so a URI that does not parse can be shown as well.
// "pkcs11:token=a?pin-value=1234" becomes "pkcs11:token=a?pin-value=***".
std::string shown_uri(std::string_view uri) {
  // Every attribute (between the separators of path and query) whose name,
  // in any case and with its %XX escapes decoded, is pin-value.
  const size_t scheme = uri.find(':');
  // Without a colon nothing is taken as the scheme, and the scan covers the text from its first
  // character.
  std::string shown(uri.substr(0, scheme == std::string_view::npos ? 0 : scheme + 1));
  size_t from = shown.size();
  // Equality is let in for an empty last piece, as after a trailing ';'. The last round sets from
  // to size + 1, which ends the loop.
  while (from <= uri.size()) {
    const size_t end = std::min(uri.find_first_of(";?&", from), uri.size());
    const std::string_view attr = uri.substr(from, end - from);
    const size_t eq = attr.find('=');
    std::string name;
    for (size_t i = 0; eq != std::string_view::npos && i < eq; ++i) {
      // An escape counts only when it ends before the '='. "pin%2Dvalue" decodes to "pin-value"; a
      // malformed escape is kept as a plain '%' and the characters after it.
      const int hi = attr[i] == '%' && i + 2 < eq ? hex_value(attr[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_value(attr[i + 2]) : -1;
      const char c = lo >= 0 ? static_cast<char>(hi << 4 | lo) : attr[i];
      if (lo >= 0) i += 2;
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // name can match only when an '=' was found, so eq is a real position here. The attribute
    // keeps its own spelling, and only its value is replaced.
    shown += name == "pin-value" ? std::string(attr.substr(0, eq + 1)) + "***" : std::string(attr);
    if (end < uri.size()) shown += uri[end];
    from = end + 1;
  }
  return shown;
}

// Returns a null Uri on failure, with the reason in why when the caller gave one.
Uri parse_uri(const std::string& text, Failure* why) {
  Uri uri(p11_kit_uri_new());
  if (!uri) {
    fail(why, Refusal::kBadUri, "out of memory");
    return nullptr;
  }
  const int rc = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get());
  if (rc != P11_KIT_URI_OK) {
    const char* msg = p11_kit_uri_message(rc);
    fail(why, Refusal::kBadUri, std::string("not a PKCS#11 URI: ") + (msg ? msg : "unknown fault"));
    return nullptr;
  }
  // p11-kit accepts a URI with unknown attributes and merely marks it. Refusing it here keeps a
  // mistyped name from being silently ignored.
  if (p11_kit_uri_any_unrecognized(uri.get())) {
    fail(why, Refusal::kBadUri, "the URI has an attribute p11-kit does not know");
    return nullptr;
  }
  return uri;
}

// PKCS#11 text fields have a fixed width, are padded with spaces and carry no terminator, so the
// length must come from the padding and not from strlen.
std::string field(const unsigned char* text, size_t size) {
  const size_t len = p11_kit_space_strlen(text, size);
  return std::string(reinterpret_cast<const char*>(text), len);
}

std::string quoted(const std::string& text) {
  // Built piece by piece: GCC 12 at -O3 takes "'" + a temporary string for an
  // overlapping copy (-Wrestrict).
  std::string out(1, '\'');
  out += text;
  out += '\'';
  return out;
}

std::string token_name(const CK_TOKEN_INFO& info) {
  return quoted(field(info.label, sizeof info.label));
}

// A label or id that is null or empty is left out of the URI. When the URI cannot be built, the
// result is the bare scheme, so callers get no separate error.
std::string object_uri(const CK_TOKEN_INFO& info, const Bytes* label, const Bytes* id,
                       P11KitUri* from) {
  Uri uri(p11_kit_uri_new());
  if (!uri) return "pkcs11:";
  memcpy(p11_kit_uri_get_token_info(uri.get()), &info, sizeof info);
  for (const auto& [type, value] : {std::pair{CKA_ID, id}, std::pair{CKA_LABEL, label}}) {
    if (value == nullptr || value->empty()) continue;
    CK_ATTRIBUTE attr{type, const_cast<uint8_t*>(value->data()), value->size()};
    p11_kit_uri_set_attribute(uri.get(), &attr);
  }
  if (from) {
    // Only the module's path and name are carried over; a pin-value or pin-source in from does not
    // reach the new URI.
    p11_kit_uri_set_module_path(uri.get(), p11_kit_uri_get_module_path(from));
    p11_kit_uri_set_module_name(uri.get(), p11_kit_uri_get_module_name(from));
  }
  char* text = nullptr;
  // The pointers decide here, not the contents: a non-null but empty label still selects the
  // object form.
  const P11KitUriType type = label || id ? P11_KIT_URI_FOR_OBJECT_ON_TOKEN : P11_KIT_URI_FOR_TOKEN;
  if (p11_kit_uri_format(uri.get(), type, &text) != P11_KIT_URI_OK || text == nullptr) {
    return "pkcs11:";
  }
  // Takes over the string that p11-kit allocated. The returned std::string is built from text
  // before owned is destroyed.
  const CString owned(text);
  return text;
}

// Tries the sources in a fixed order: pin-value, pin-source, the token's own PIN pad, then the
// terminal. pin is reset first, so nothing from an earlier token or attempt survives a failure.
bool read_uri_pin(P11KitUri* uri, const CK_TOKEN_INFO& token, HeldPin& pin, Failure* why) {
  pin.len = 0;
  pin.given = false;
  pin.pad = false;
  const char* value = p11_kit_uri_get_pin_value(uri);
  const char* source = p11_kit_uri_get_pin_source(uri);
  if (value && source) {
    return fail(why, Refusal::kPinSource, "give pin-value or pin-source, not both");
  }
  if (value) {
    // The copy must come before the wipe, since value points into the URI's own memory. The length
    // is judged only after the wipe, so a PIN that is too long is erased as well. A second call
    // with the same URI finds no pin-value and goes on to the PIN pad or the prompt.
    const bool held = hold(reinterpret_cast<const uint8_t*>(value), strlen(value), pin);
    // p11-kit's copy is wiped too: the URI may live on after the login.
    OPENSSL_cleanse(const_cast<char*>(value), strlen(value));
    p11_kit_uri_set_pin_value(uri, nullptr);
    if (!held) {
      return fail(why, Refusal::kPinSource,
                  "pin-value is longer than " + std::to_string(kPinMax) + " characters");
    }
    return true;
  }
  if (source) return pin_from_file(source, pin, why);
  // The PIN is entered on the token itself, so pin.len stays 0 and pad tells the login that there
  // are no bytes to pass.
  if (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    pin.pad = pin.given = true;
    return true;
  }
  const std::string prompt = "PIN for token " + token_name(token) + ": ";
  switch (tty::read_hidden_line(prompt.c_str(), pin.value.bytes, kPinMax, &pin.len)) {
    case tty::LineRead::kRead:
      pin.given = true;
      return true;
    case tty::LineRead::kNoTerminal:
      return fail(why, Refusal::kNoPin,
                  "no PIN for token " + token_name(token) +
                      " and no terminal to ask on: give pin-source=FILE in the URI");
    case tty::LineRead::kEndOfInput:
      return fail(why, Refusal::kNoPin, "no PIN typed for token " + token_name(token));
    case tty::LineRead::kTooLong:
      break;
  }
  return fail(why, Refusal::kNoPin,
              "the PIN typed for token " + token_name(token) + " is longer than " +
                  std::to_string(kPinMax) + " characters");
}

// A code that is not in the table, such as a vendor's 0x80000000, comes out as "CKR 0x80000000".
// Even 16 hex digits need only 23 bytes of buf.
std::string rv_name(CK_RV rv) {
  static const struct {
    CK_RV rv;
    const char* name;
  } kNames[] = {
      {CKR_OK, "CKR_OK"},
      {CKR_CANCEL, "CKR_CANCEL"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
      {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  for (const auto& n : kNames) {
    if (n.rv == rv) return n.name;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "CKR 0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

}  // namespace pkcs11
