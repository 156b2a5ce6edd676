// How a URI finds its key: the modules (registered with p11-kit, or the one
// the URI names), the one token it matches, a session and a login on it, the
// one key and its public half.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "imagelib/pkcs11/pkcs11_internal.h"
#include "imagelib/sys/hex.h"

namespace pkcs11 {

namespace {

using Bignum = ossl::Ptr<BIGNUM, BN_free>;

// Bounds on what a module may hand over.
constexpr CK_ULONG kMaxSlots = 1024;
constexpr CK_ULONG kMaxMechanisms = 4096;
constexpr size_t kMaxListed = 1024;  // objects of one kind a listing shows
constexpr size_t kMaxMatches = 16;   // matches a refusal names

// A token the URI matches.
struct TokenRef {
  // Borrowed: State owns the modules and releases them in its destructor, so a TokenRef must not
  // be used after that.
  CK_FUNCTION_LIST* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info{};
};

std::string module_file(CK_FUNCTION_LIST* m) {
  const CString file(p11_kit_module_get_filename(m));
  return file ? file.get() : "";
}

// p11-kit's name of a registered module, or RFC 7512's: the library's file
// name without "lib" and its extensions ("softhsm2" for libsofthsm2.so).
bool module_named(CK_FUNCTION_LIST* m, const std::string& name) {
  const CString own(p11_kit_module_get_name(m));
  if (own && name == own.get()) return true;
  std::string file = module_file(m);
  // When there is no slash, rfind gives npos and npos + 1 wraps to 0, so a bare file name is kept
  // whole. "/usr/lib/libfoo.so.2" becomes "libfoo.so.2", then "foo.so.2", and the cut at the first
  // dot leaves "foo".
  file = file.substr(file.rfind('/') + 1);
  if (file.rfind("lib", 0) == 0) file = file.substr(3);
  return !file.empty() && file.substr(0, file.find('.')) == name;
}

// An option that is not set gives null and counts as no trust policy, so such a module is searched
// for keys.
bool trust_policy(CK_FUNCTION_LIST* m) {
  const CString value(p11_kit_config_option(m, "trust-policy"));
  return value && (strcmp(value.get(), "yes") == 0 || strcmp(value.get(), "true") == 0);
}

// Asks twice, as PKCS#11 list calls work: with a null buffer for the count, then with a buffer of
// that size. No tokens at all is a success with an empty list, and the second call is then
// skipped.
bool slots_with_tokens(CK_FUNCTION_LIST* m, std::vector<CK_SLOT_ID>& out, CK_RV* rv) {
  CK_ULONG n = 0;
  *rv = m->C_GetSlotList(CK_TRUE, nullptr, &n);
  if (*rv != CKR_OK) return false;
  // The count comes from the module, so it is capped before memory is set aside: a claim of 5000
  // slots gives a buffer of 1024.
  out.assign(std::min(n, kMaxSlots), 0);
  n = out.size();
  *rv = out.empty() ? CKR_OK : m->C_GetSlotList(CK_TRUE, out.data(), &n);
  if (*rv != CKR_OK) return false;
  // The second call may report fewer slots than the first, when a token was pulled in between. The
  // min keeps a larger answer from growing the list with slot ids that were not filled in.
  out.resize(std::min<size_t>(n, out.size()));
  return true;
}

// The template of a search: the class, and the URI's label and id.
std::vector<CK_ATTRIBUTE> object_template(P11KitUri* uri, CK_OBJECT_CLASS* cls) {
  // The template holds pointers, not copies: to the caller's cls, and to label and id values that
  // belong to the URI. Both must outlive every search made with it. The URI's own type is not
  // taken over; callers decide which classes to search.
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, cls, sizeof *cls}};
  for (const CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
    if (const CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri, type)) tmpl.push_back(*a);
  }
  return tmpl;
}

// True when the session sees a public key or certificate with the URI's label and id.
bool holds_public(const Session& s, P11KitUri* uri) {
  for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
    std::vector<CK_ATTRIBUTE> tmpl = object_template(uri, &cls);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CKR_OK;
    // A limit of 0 still lets one handle come back, which is enough to know that something is
    // there. A search that fails counts as finding nothing.
    if (find_objects(s, tmpl, 0, found, &rv) && !found.empty()) return true;
  }
  return false;
}

// The object's label, or its id in hex when it has no label.
std::string object_name(const Session& s, CK_OBJECT_HANDLE object) {
  const std::optional<Bytes> label = attribute(s, object, CKA_LABEL);
  if (label && !label->empty()) return quoted(std::string(label->begin(), label->end()));
  const std::optional<Bytes> id = attribute(s, object, CKA_ID);
  return "with id " + (id ? lower_hex(id->data(), id->size()) : std::string("none"));
}

// The URIs of several matches, for the refusal that lists them.
std::string listed(const Session& s, const std::vector<CK_OBJECT_HANDLE>& objects,
                   P11KitUri* from) {
  std::string text;
  // Searches made with kMaxMatches as their limit return up to 17 handles. The seventeenth is not
  // named; it only tells that there are more, which adds the ", ..." at the end.
  for (size_t i = 0; i < objects.size() && i < kMaxMatches; ++i) {
    const std::optional<Bytes> label = attribute(s, objects[i], CKA_LABEL);
    const std::optional<Bytes> id = attribute(s, objects[i], CKA_ID);
    text += (i == 0 ? "" : ", ") +
            object_uri(s.info, label ? &*label : nullptr, id ? &*id : nullptr, from);
  }
  return objects.size() > kMaxMatches ? text + ", ..." : text;
}

bool many(Failure* why, const char* what, const Session& s,
          const std::vector<CK_OBJECT_HANDLE>& objects, P11KitUri* from) {
  // The exact number is known only up to the search limit, hence the wording beyond it. The 16 in
  // the text repeats kMaxMatches and has to change with it.
  const std::string count =
      objects.size() > kMaxMatches ? "more than 16" : std::to_string(objects.size());
  return fail(why, Refusal::kSeveralKeys,
              count + " " + what + " match on token " + token_name(s.info) + ": " +
                  listed(s, objects, from));
}

bool mechanism_signs(const Session& s, CK_MECHANISM_TYPE mech,
                     const std::vector<CK_MECHANISM_TYPE>& offered) {
  // Being in the list is not enough: a token may offer a mechanism for verifying alone, so the
  // CKF_SIGN flag is checked too. A failing C_GetMechanismInfo counts as not signing.
  if (std::find(offered.begin(), offered.end(), mech) == offered.end()) return false;
  CK_MECHANISM_INFO info{};
  return s.module->C_GetMechanismInfo(s.slot, mech, &info) == CKR_OK && (info.flags & CKF_SIGN);
}

// Any failure gives an empty list. open_signer then finds no usable mechanism and refuses the key
// as unfit, rather than reporting the call that failed.
std::vector<CK_MECHANISM_TYPE> mechanisms(const Session& s) {
  CK_ULONG n = 0;
  if (s.module->C_GetMechanismList(s.slot, nullptr, &n) != CKR_OK) return {};
  std::vector<CK_MECHANISM_TYPE> out(std::min(n, kMaxMechanisms));
  n = out.size();
  if (out.empty() || s.module->C_GetMechanismList(s.slot, out.data(), &n) != CKR_OK) return {};
  out.resize(std::min<size_t>(n, out.size()));
  return out;
}

// Tells answers about the PIN itself from other login failures: log_in reports the first as
// kPinRefused and the rest as kToken.
bool is_pin_answer(CK_RV rv) {
  return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
         rv == CKR_PIN_EXPIRED || rv == CKR_PIN_LOCKED;
}

// The modulus of an RSA key as unpadded big-endian bytes.
Bytes rsa_modulus(const EVP_PKEY* key) {
  // With a null pointer going in, OpenSSL allocates the number, and the Bignum below takes over
  // freeing it. On failure the result is empty, which does not equal the modulus of a real key, so
  // the comparison in open_signer refuses.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return {};
  const Bignum n(raw);
  Bytes out(static_cast<size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), out.data());
  return out;
}

// Drops leading zero bytes, so that a token's modulus compares equal to rsa_modulus: 00 C1 05
// becomes C1 05, while BN_bn2bin writes C1 05 from the start. Input of zeros alone becomes empty.
Bytes unpadded(Bytes b) {
  const auto first = std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; });
  b.erase(b.begin(), first);
  return b;
}

}  // namespace

// What a Provider keeps between calls. A lookup runs modules_for, tokens_for, one_token and
// session_for; signing adds log_in and public_half. Modules and sessions are opened when first
// needed and stay until the State goes.
struct Provider::State {
  ~State();
  bool modules_for(P11KitUri* uri, std::vector<CK_FUNCTION_LIST*>& out, Failure* why);
  bool tokens_for(P11KitUri* uri, std::vector<TokenRef>& out, Failure* why);
  bool one_token(P11KitUri* uri, TokenRef& out, Failure* why);
  Session* session_for(const TokenRef& token, Failure* why);
  bool log_in(Session& s, P11KitUri* uri, HeldPin& pin, Failure* why);
  bool public_half(const Session& s, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* out, Failure* why);

  CK_FUNCTION_LIST** registered = nullptr;  // loaded and initialized on first use
  std::vector<std::pair<std::string, CK_FUNCTION_LIST*>> by_path;
  // Held by pointer, so a Session keeps its address when the vector grows. open_signer gives that
  // address to the signer, which therefore must not be used after the Provider is gone.
  std::vector<std::unique_ptr<Session>> sessions;
};

Provider::State::~State() {
  sessions.clear();  // before their modules go
  for (const auto& [path, module] : by_path) {
    // Modules from a path were loaded and initialized one by one, so they are finalized and
    // released in the same way; the registered ones go as a set.
    p11_kit_module_finalize(module);
    p11_kit_module_release(module);
  }
  if (registered) p11_kit_modules_finalize_and_release(registered);
}

bool Provider::State::modules_for(P11KitUri* uri, std::vector<CK_FUNCTION_LIST*>& out,
                                  Failure* why) {
  out.clear();
  // A module path wins over a module name and the registered modules. A path loaded before gives
  // the same pointer again, which is also what lets session_for recognize its open sessions.
  if (const char* path = p11_kit_uri_get_module_path(uri)) {
    for (const auto& [loaded, module] : by_path) {
      if (loaded == path) {
        out.push_back(module);
        return true;
      }
    }
    CK_FUNCTION_LIST* module = p11_kit_module_load(path, 0);
    if (!module) {
      const char* msg = p11_kit_message();
      return fail(why, Refusal::kModule,
                  std::string("cannot load the PKCS#11 module '") + path +
                      "': " + (msg ? msg : "unknown fault"));
    }
    const CK_RV rv = p11_kit_module_initialize(module);
    if (rv != CKR_OK) {
      // Loaded but not initialized, so it is released without being finalized. It is not put in
      // by_path either, where the destructor would do both.
      p11_kit_module_release(module);
      return fail(
          why, Refusal::kModule,
          std::string("cannot initialize the PKCS#11 module '") + path + "': " + rv_name(rv));
    }
    by_path.emplace_back(path, module);
    out.push_back(module);
    return true;
  }
  // After a failed load the pointer stays null, so the next call tries again.
  if (!registered) {
    registered = p11_kit_modules_load_and_initialize(0);
    if (!registered) {
      const char* msg = p11_kit_message();
      return fail(why, Refusal::kModule,
                  std::string("cannot load the modules registered with p11-kit: ") +
                      (msg ? msg : "unknown fault"));
    }
  }
  const char* name = p11_kit_uri_get_module_name(uri);
  // The array from p11-kit ends with a null pointer. A URI with a module name takes the modules of
  // that name, trust policy or not; one without takes all but the trust-policy modules.
  for (CK_FUNCTION_LIST** m = registered; *m; ++m) {
    // Trust-policy modules (p11-kit's system trust store) hold anchors, not
    // keys to sign with: only a URI that names one looks there.
    if (name ? module_named(*m, name) : !trust_policy(*m)) out.push_back(*m);
  }
  // Without a name an empty result is no failure here; tokens_for then answers that no token
  // matches.
  if (name && out.empty()) {
    return fail(why, Refusal::kModule,
                std::string("no module named '") + name + "' is registered with p11-kit");
  }
  return true;
}

bool Provider::State::tokens_for(P11KitUri* uri, std::vector<TokenRef>& out, Failure* why) {
  out.clear();
  std::vector<CK_FUNCTION_LIST*> modules;
  if (!modules_for(uri, modules, why)) return false;
  std::string trouble;  // the first call that failed, when nothing matches
  const CK_SLOT_ID wanted_slot = p11_kit_uri_get_slot_id(uri);
  for (CK_FUNCTION_LIST* m : modules) {
    CK_INFO info{};
    CK_RV rv = m->C_GetInfo(&info);
    // Only a failed call is remembered as trouble. A module that does not match the URI is passed
    // over without a trace.
    if (rv != CKR_OK || !p11_kit_uri_match_module_info(uri, &info)) {
      if (rv != CKR_OK && trouble.empty()) trouble = "C_GetInfo: " + rv_name(rv);
      continue;
    }
    std::vector<CK_SLOT_ID> slots;
    if (!slots_with_tokens(m, slots, &rv)) {
      if (trouble.empty()) trouble = module_file(m) + ": C_GetSlotList: " + rv_name(rv);
      continue;
    }
    for (const CK_SLOT_ID slot : slots) {
      // p11-kit gives a slot id of all ones when the URI names no slot, and then every slot is
      // considered.
      if (wanted_slot != static_cast<CK_SLOT_ID>(-1) && slot != wanted_slot) continue;
      CK_SLOT_INFO slot_info{};
      TokenRef t{m, slot, {}};
      // The order matters: C_GetTokenInfo fills t.info before its flags are read and before it is
      // matched. Slots that fail here, or whose token is not initialized yet, are skipped without
      // being recorded as trouble.
      if (m->C_GetSlotInfo(slot, &slot_info) != CKR_OK ||
          !p11_kit_uri_match_slot_info(uri, &slot_info) ||
          m->C_GetTokenInfo(slot, &t.info) != CKR_OK || !(t.info.flags & CKF_TOKEN_INITIALIZED) ||
          !p11_kit_uri_match_token_info(uri, &t.info)) {
        continue;
      }
      out.push_back(t);
    }
  }
  // One match is enough, and failures of other modules are then dropped. They are reported only
  // when nothing matched, since they may be the reason.
  if (!out.empty()) return true;
  if (!trouble.empty()) return fail(why, Refusal::kToken, trouble);
  return fail(why, Refusal::kNoToken, "no token matches");
}

bool Provider::State::one_token(P11KitUri* uri, TokenRef& out, Failure* why) {
  std::vector<TokenRef> tokens;
  if (!tokens_for(uri, tokens, why)) return false;
  // A single match is taken without looking for the key on it, so a missing key is reported later
  // by the caller, with the token's name.
  if (tokens.size() == 1) {
    out = tokens[0];
    return true;
  }
  // Of several tokens, the one that holds what the URI names: a key's public
  // half is there without a login, and the key needs it.
  std::vector<TokenRef> holding;
  for (const TokenRef& t : tokens) {
    // A token whose session cannot be opened just does not count as holding the key, so no reason
    // is collected. Sessions opened here stay in the list and are used again by later calls.
    Session* s = session_for(t, nullptr);
    if (s && holds_public(*s, uri)) holding.push_back(t);
  }
  // With none or several holding the object there is no choice to make, and the refusal names all
  // tokens that matched, not only the holding ones.
  if (holding.size() == 1) {
    out = holding[0];
    return true;
  }
  std::string names;
  for (const TokenRef& t : tokens) {
    names += (names.empty() ? "" : ", ") + object_uri(t.info, nullptr, nullptr, uri);
  }
  return fail(why, Refusal::kSeveralTokens,
              std::to_string(tokens.size()) + " tokens match: " + names);
}

// Keeps one session for each module and slot. The pointer returned belongs to State. On failure
// nothing is stored, so a later call opens anew.
Session* Provider::State::session_for(const TokenRef& token, Failure* why) {
  for (const auto& s : sessions) {
    if (s->module == token.module && s->slot == token.slot) return s.get();
  }
  CK_SESSION_HANDLE handle = 0;
  const CK_RV rv =
      token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (rv != CKR_OK) {
    fail(why, Refusal::kToken,
         "token " + token_name(token.info) + ": C_OpenSession: " + rv_name(rv));
    return nullptr;
  }
  sessions.push_back(std::make_unique<Session>(token.module, token.slot, token.info, handle));
  return sessions.back().get();
}

bool Provider::State::log_in(Session& s, P11KitUri* uri, HeldPin& pin, Failure* why) {
  // Returning here leaves pin untouched, with given still false; open_signer relies on that when
  // the key wants a PIN for every signature.
  if (s.logged_in || !(s.info.flags & CKF_LOGIN_REQUIRED)) return true;
  // Another session of this process may have logged in to the token already.
  CK_SESSION_INFO info{};
  // PKCS#11 shares the login among all sessions an application has with a token. logged_in stays
  // false in this case, so this session does not end a login it did not make.
  if (s.module->C_GetSessionInfo(s.handle, &info) == CKR_OK &&
      (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS)) {
    return true;
  }
  if (!read_uri_pin(uri, s.info, pin, why)) return false;
  // A null PIN of length 0 tells the token to read it on its own pad, through the protected
  // authentication path.
  const CK_RV rv = s.module->C_Login(s.handle, CKU_USER, pin.pad ? nullptr : pin.value.bytes,
                                     pin.pad ? 0 : pin.len);
  if (rv == CKR_OK) {
    s.logged_in = true;
    return true;
  }
  // The login exists but was made elsewhere, so logged_in is left false here as well.
  if (rv == CKR_USER_ALREADY_LOGGED_IN) return true;
  if (is_pin_answer(rv)) {
    return fail(why, Refusal::kPinRefused,
                "token " + token_name(s.info) + " refused the PIN: " + rv_name(rv));
  }
  return fail(why, Refusal::kToken, "token " + token_name(s.info) + ": C_Login: " + rv_name(rv));
}

bool Provider::State::public_half(const Session& s, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* out,
                                  Failure* why) {
  // A key pair shares its id; a key without one is paired by its label.
  std::optional<Bytes> id = attribute(s, key, CKA_ID);
  // An id that is absent or empty falls back to the label, and from the next line on id holds the
  // label's bytes. A key with id 01 and label "boot" is paired by 01; with an empty id, by "boot".
  const CK_ATTRIBUTE_TYPE pairing = id && !id->empty() ? CKA_ID : CKA_LABEL;
  if (pairing == CKA_LABEL) id = attribute(s, key, CKA_LABEL);
  if (!id || id->empty()) {
    return fail(
        why, Refusal::kNoPublicKey,
        "key " + object_name(s, key) + " has neither id nor label to find its public key by");
  }
  // Public keys come first; certificates are searched only when there is no public key object.
  for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls},
                                   {pairing, id->data(), id->size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CKR_OK;
    if (!find_objects(s, tmpl, kMaxMatches, found, &rv)) {
      return fail(why, Refusal::kToken,
                  "token " + token_name(s.info) + ": C_FindObjects: " + rv_name(rv));
    }
    // Certificates renewed for the same key share its id; public keys must not.
    if (found.size() > 1 && cls == CKO_PUBLIC_KEY) {
      return many(why, "public keys for its key", s, found, nullptr);
    }
    // Of several certificates the first one found is taken. open_signer compares the key type, and
    // the RSA modulus when the token shows it, before it relies on the result.
    if (!found.empty()) {
      *out = found[0];
      return true;
    }
  }
  return fail(why, Refusal::kNoPublicKey,
              "token " + token_name(s.info) + " holds no public key or certificate for key " +
                  object_name(s, key));
}

Provider::Provider() : state_(std::make_unique<State>()) {
  // Every failure comes back to the caller as one line; p11-kit need not print its own.
  p11_kit_be_quiet();
}

Provider::~Provider() = default;

std::unique_ptr<TokenSigner> Provider::open_signer(const std::string& text, Failure* why) {
  const Uri uri = parse_uri(text, why);
  if (!uri) return nullptr;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // A URI without a type passes, as does type=private. The length is compared first, so memcmp
  // does not read past a shorter value.
  if (const CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri.get(), CKA_CLASS);
      a && (a->ulValueLen != sizeof cls || memcmp(a->pValue, &cls, sizeof cls) != 0)) {
    fail(why, Refusal::kBadUri, "its type names no private key: sign with type=private or none");
    return nullptr;
  }
  TokenRef token;
  if (!state_->one_token(uri.get(), token, why)) return nullptr;
  Session* s = state_->session_for(token, why);
  HeldPin pin;  // wiped when it goes, unless the key takes it along
  if (!s || !state_->log_in(*s, uri.get(), pin, why)) return nullptr;

  // Searched after the login, because a token hides its private objects from a session that is not
  // logged in.
  std::vector<CK_ATTRIBUTE> tmpl = object_template(uri.get(), &cls);
  std::vector<CK_OBJECT_HANDLE> keys;
  CK_RV rv = CKR_OK;
  if (!find_objects(*s, tmpl, kMaxMatches, keys, &rv)) {
    fail(why, Refusal::kToken, "token " + token_name(s->info) + ": C_FindObjects: " + rv_name(rv));
    return nullptr;
  }
  if (keys.empty()) {
    fail(why, Refusal::kNoKey, "no private key matches on token " + token_name(s->info));
    return nullptr;
  }
  if (keys.size() > 1) {
    many(why, "private keys", *s, keys, uri.get());
    return nullptr;
  }
  const CK_OBJECT_HANDLE key = keys[0];
  const std::string name = "key " + object_name(*s, key) + " on token " + token_name(s->info);
  // Comparing the optional with false refuses only an explicit no. A token that does not show the
  // attribute goes on to the checks below.
  if (bool_attribute(*s, key, CKA_SIGN) == false) {
    fail(why, Refusal::kUnfitKey, "the token does not let " + name + " sign");
    return nullptr;
  }
  CK_OBJECT_HANDLE pub_object = 0;
  if (!state_->public_half(*s, key, &pub_object, why)) return nullptr;
  ossl::Pkey pub = public_key_of(*s, pub_object, why);
  if (!pub) return nullptr;

  auto signer = std::unique_ptr<TokenSigner>(new TokenSigner());
  if (!signature_kind_of(pub.get(), &signer->kind_)) {
    fail(why, Refusal::kUnfitKey, name + " is neither RSA nor P-256");
    return nullptr;
  }
  // A key type that cannot be read becomes CKK_VENDOR_DEFINED, which is neither RSA nor EC, so the
  // comparison below refuses it.
  const CK_ULONG key_type = ulong_attribute(*s, key, CKA_KEY_TYPE).value_or(CKK_VENDOR_DEFINED);
  const bool rsa = signer->kind_ == SignatureKind::kRsaPkcs1Sha256;
  // The modulus is compared only for RSA and only when the token shows it; otherwise the key type
  // alone is checked here, and sign_input verifies each signature with the public key.
  const std::optional<Bytes> modulus = rsa ? attribute(*s, key, CKA_MODULUS) : std::nullopt;
  if (key_type != (rsa ? CKK_RSA : CKK_EC) ||
      (modulus && unpadded(*modulus) != rsa_modulus(pub.get()))) {
    fail(why, Refusal::kNoPublicKey, "the public key found for " + name + " is another key");
    return nullptr;
  }
  const std::vector<CK_MECHANISM_TYPE> offered = mechanisms(*s);
  if (rsa) {
    signer->sha256_rsa_ = mechanism_signs(*s, CKM_SHA256_RSA_PKCS, offered);
    signer->raw_rsa_ = mechanism_signs(*s, CKM_RSA_PKCS, offered);
  }
  // Either RSA mechanism will do. With CKM_SHA256_RSA_PKCS alone sign_data works, but sign_digest
  // returns 0, as it needs CKM_RSA_PKCS.
  if (rsa ? !signer->sha256_rsa_ && !signer->raw_rsa_ : !mechanism_signs(*s, CKM_ECDSA, offered)) {
    fail(why, Refusal::kUnfitKey,
         "token " + token_name(s->info) + " offers no " +
             (rsa ? "CKM_SHA256_RSA_PKCS or CKM_RSA_PKCS" : "CKM_ECDSA") + " to sign with");
    return nullptr;
  }
  // log_in may have returned without reading a PIN, because the token was already logged in to or
  // asks for no login. Then pin.given is false and the PIN is read now.
  if (bool_attribute(*s, key, CKA_ALWAYS_AUTHENTICATE) == true) {
    // Every signature needs the PIN again: it stays, wiped with the signer.
    if (!pin.given && !read_uri_pin(uri.get(), s->info, pin, why)) return nullptr;
    signer->always_authenticate_ = std::make_unique<HeldPin>();
    memcpy(signer->always_authenticate_->value.bytes, pin.value.bytes, pin.len);
    signer->always_authenticate_->len = pin.len;
    signer->always_authenticate_->pad = pin.pad;
    signer->always_authenticate_->given = true;
  }
  signer->session_ = s;
  signer->object_ = key;
  signer->public_ = std::move(pub);
  signer->name_ = name;
  return signer;
}

ossl::Pkey Provider::public_key(const std::string& text, Failure* why) {
  const Uri uri = parse_uri(text, why);
  if (!uri) return nullptr;
  // type=private keeps both classes, so the URI of a private key also leads to its public half.
  std::vector<CK_OBJECT_CLASS> classes{CKO_PUBLIC_KEY, CKO_CERTIFICATE};
  if (const CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri.get(), CKA_CLASS)) {
    CK_OBJECT_CLASS named = 0;
    // A value of another length leaves named at 0, which is CKO_DATA, and is refused as no key.
    if (a->ulValueLen == sizeof named) memcpy(&named, a->pValue, sizeof named);
    if (named == CKO_PUBLIC_KEY || named == CKO_CERTIFICATE) {
      classes = {named};
    } else if (named != CKO_PRIVATE_KEY) {
      fail(why, Refusal::kBadUri, "its type names no key");
      return nullptr;
    }
  }
  TokenRef token;
  if (!state_->one_token(uri.get(), token, why)) return nullptr;
  // No login is made here, so no PIN is asked for.
  Session* s = state_->session_for(token, why);
  if (!s) return nullptr;
  for (CK_OBJECT_CLASS cls : classes) {
    std::vector<CK_ATTRIBUTE> tmpl = object_template(uri.get(), &cls);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CKR_OK;
    if (!find_objects(*s, tmpl, kMaxMatches, found, &rv)) {
      fail(why, Refusal::kToken,
           "token " + token_name(s->info) + ": C_FindObjects: " + rv_name(rv));
      return nullptr;
    }
    // Stricter than public_half: several certificates are refused too, as there is no private key
    // to check the choice against.
    if (found.size() > 1) {
      many(why, cls == CKO_PUBLIC_KEY ? "public keys" : "certificates", *s, found, uri.get());
      return nullptr;
    }
    if (found.size() == 1) return public_key_of(*s, found[0], why);
  }
  fail(why, Refusal::kNoKey,
       "no public key or certificate matches on token " + token_name(s->info));
  return nullptr;
}

bool Provider::list(const std::string& text, std::vector<TokenListing>& out, Failure* why) {
  out.clear();
  const Uri uri = parse_uri(text, why);
  std::vector<TokenRef> tokens;
  if (!uri || !state_->tokens_for(uri.get(), tokens, why)) return false;
  for (const TokenRef& t : tokens) {
    // One token without a session ends the whole listing; out may then already hold the tokens
    // before it.
    Session* s = state_->session_for(t, why);
    if (!s) return false;
    // The reference stays valid because out does not grow again until the next token.
    TokenListing& listing = out.emplace_back();
    listing.label = field(t.info.label, sizeof t.info.label);
    listing.manufacturer = field(t.info.manufacturerID, sizeof t.info.manufacturerID);
    listing.model = field(t.info.model, sizeof t.info.model);
    listing.serial = field(t.info.serialNumber, sizeof t.info.serialNumber);
    listing.module = module_file(t.module);
    listing.uri = object_uri(t.info, nullptr, nullptr, uri.get());
    std::vector<Bytes> ids;  // a certificate of a listed key is not listed again
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
      std::vector<CK_ATTRIBUTE> tmpl = object_template(uri.get(), &cls);
      std::vector<CK_OBJECT_HANDLE> found;
      CK_RV rv = CKR_OK;
      if (!find_objects(*s, tmpl, kMaxListed, found, &rv)) {
        return fail(why, Refusal::kToken,
                    "token " + token_name(t.info) + ": C_FindObjects: " + rv_name(rv));
      }
      for (const CK_OBJECT_HANDLE object : found) {
        const Bytes label = attribute(*s, object, CKA_LABEL).value_or(Bytes{});
        const Bytes id = attribute(*s, object, CKA_ID).value_or(Bytes{});
        // Objects without an id cannot be paired and are all listed. With a public key 01 and
        // certificates 01 and 02, the listing shows key 01 and certificate 02.
        if (cls == CKO_CERTIFICATE && !id.empty() &&
            std::find(ids.begin(), ids.end(), id) != ids.end()) {
          continue;
        }
        // Certificate ids are added as well, so of several certificates that share an id only the
        // first is listed.
        ids.push_back(id);
        KeyListing& key = listing.keys.emplace_back();
        key.label.assign(label.begin(), label.end());
        key.id_hex = lower_hex(id.data(), id.size());
        key.type = key_type_text(*s, object);
        key.certificate = cls == CKO_CERTIFICATE;
        key.uri = object_uri(t.info, &label, &id, uri.get());
      }
    }
  }
  return true;
}

}  // namespace pkcs11
