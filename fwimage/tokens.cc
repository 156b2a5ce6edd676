// fwimage tokens: what p11-kit sees, for picking a key's URI: every token
// with its label, manufacturer, model and serial, and every key on it (a
// public key object or a certificate; private keys hide until a login) with
// its label, id and type, each with a URI to copy.

#include <cstdio>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/token_key.h"
#include "imagelib/pkcs11/pkcs11.h"

namespace fwimage {

namespace {

const Command kTokens = {
    "tokens",
    "Usage: fwimage tokens [URI] [-v]\n"
    "Lists the PKCS#11 tokens that p11-kit sees (the modules registered with it, or the\n"
    "one a URI names with module-path or module-name) and the keys on them: each token's\n"
    "label, manufacturer, model and serial, each key's label, id and type, each with a\n"
    "pkcs11: URI for sign, verify and key. A URI narrows the list (pkcs11:token=NAME).\n"
    "Exit 1 when no token is found.\n"
    "  -h, --help, --version\n"};

}  // namespace

int run_tokens(int argc, char* argv[]) {
  std::vector<std::string> operands;
  if (auto done = parse(
          kTokens, argc, argv, {}, [](int, const char*) { return false; }, 0, 1, operands)) {
    return *done;
  }
  const std::string uri = operands.empty() ? "pkcs11:" : operands[0];
  pkcs11::Provider provider;
  std::vector<pkcs11::TokenListing> tokens;
  pkcs11::Failure why;
  if (!provider.list(uri, tokens, &why)) {
    complain(kTokens, "%s: %s", shown_key(uri).c_str(), why.text.c_str());
    return why.reason == pkcs11::Refusal::kNoToken ? kFailed : kError;
  }
  for (const pkcs11::TokenListing& t : tokens) {
    printf("token '%s': manufacturer '%s', model '%s', serial '%s'\n", t.label.c_str(),
           t.manufacturer.c_str(), t.model.c_str(), t.serial.c_str());
    printf("  uri %s\n", t.uri.c_str());
    if (t.keys.empty()) printf("  no keys\n");
    for (const pkcs11::KeyListing& k : t.keys) {
      printf("  %s '%s': id %s, %s\n", k.certificate ? "certificate" : "key", k.label.c_str(),
             k.id_hex.empty() ? "none" : k.id_hex.c_str(), k.type.c_str());
      printf("    uri %s\n", k.uri.c_str());
    }
  }
  return kDone;
}

}  // namespace fwimage
