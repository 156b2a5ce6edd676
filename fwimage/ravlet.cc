// fwimage ravlet: the security key's own operations.

#include "imagelib/ravlet/ravlet.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "imagelib/crypto/ecdsa.h"
#include "imagelib/sys/hex.h"

namespace fwimage {

namespace {

// Copies an RSA private key into a ravlet, or prints the digest of its registration answer.
// run_ravlet picks the operation by the first word and passes the remaining arguments to store_key
// or register_digest, which parse them against their own Command. Both open the device only once
// their arguments, and for store_key the key itself, have been accepted. The device's result then
// becomes the exit status through status_of.
const Command kRavlet = {
    "ravlet",
    "Usage: fwimage ravlet store-key KEY.pem [--passphrase-file FILE] [-v]\n"
    "       fwimage ravlet register [-v]\n"
    "  store-key KEY.pem  copies an RSA private key (2048 bits, public exponent of one\n"
    "                     byte such as 3) into the ravlet\n"
    "  register           prints the SHA-256 of the ravlet's registration answer\n"
    "The ravlet asks for its PIN and a touch. Exit 1 when it refuses, 2 when it\n"
    "cannot be reached.\n"
    "  -h, --help, --version\n"};

const Command kStoreKey = {"ravlet store-key",
                           "Usage: fwimage ravlet store-key KEY.pem [--passphrase-file FILE] [-v]\n"
                           "Copies an RSA private key into the ravlet: 2048 bits, with a public\n"
                           "exponent of one byte (make one with fwimage keygen --rsa 2048 --e3).\n"
                           "  --passphrase-file FILE  the pass phrase of an encrypted key: FILE's\n"
                           "                          first line\n"
                           "  -h, --help, --version\n"};

const Command kRegister = {"ravlet register",
                           "Usage: fwimage ravlet register [-v]\n"
                           "Prints the SHA-256 of the ravlet's answer to its registration "
                           "request.\n"
                           "  -h, --help, --version\n"};

// 0 done, 1 refused, -1 transport: as the ravlet's operations report.
int status_of(int result) { return result == 0 ? kDone : result == 1 ? kFailed : kError; }

// Opens the first ravlet on the bus; false after a complaint.
bool open_ravlet(const Command& cmd, Ravlet& ravlet) {
  // Only 1 counts as opened; any other result gets the same message.
  if (ravlet.open() == 1) return true;
  complain(cmd, "no ravlet found (vendor 1050, product 0211 or 0200)");
  return false;
}

// Checks the key completely before looking for the device, so an unsuitable key is reported even
// with no ravlet plugged in.
int store_key(int argc, char* argv[]) {
  Passphrase pass;
  std::vector<std::string> files;
  // The handler ignores the id because --passphrase-file is the only option it serves. Exactly one
  // operand is required, which makes files[0] valid below.
  if (auto done = parse(
          kStoreKey, argc, argv, {passphrase_option()},
          [&](int, const char* arg) { return read_passphrase_file(kStoreKey, arg, pass); }, 1, 1,
          files)) {
    return *done;
  }
  const std::string& path = files[0];
  ossl::Pkey key;
  if (!read_key(kStoreKey, path, pass, key)) return kError;
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    complain(kStoreKey, "%s: not an RSA key", path.c_str());
    return kError;
  }
  // No default case: kYes alone goes on to the device. A file without a private key is an input
  // error (kError), while a real private key that the ravlet has no room for counts as a refusal
  // (kFailed).
  switch (ravlet_storable(key.get())) {
    case Storable::kYes:
      break;
    case Storable::kNoPrivateKey:
      complain(kStoreKey, "%s: not an RSA private key", path.c_str());
      return kError;
    // 65537 takes three bytes, so a key from plain keygen --rsa 2048 ends here, while one made
    // with --e3 has exponent 3 and passes.
    case Storable::kExponent:
      complain(kStoreKey,
               "%s: the ravlet stores only keys whose public exponent fits one byte, such as 3 "
               "(make one with: fwimage keygen --rsa 2048 --e3 OUT.pem)",
               path.c_str());
      return kFailed;
    // A 2048-bit modulus is not enough: a prime or CRT value that happens to begin with a zero
    // byte is only 127 bytes long and also ends here. ravlet_key in keygen makes new keys until
    // none of the parts is short.
    case Storable::kSize:
      complain(kStoreKey,
               "%s: the ravlet stores only 2048-bit keys whose primes and CRT values are 128 "
               "bytes long (make one with: fwimage keygen --rsa 2048 --e3 OUT.pem)",
               path.c_str());
      return kFailed;
  }
  Ravlet ravlet;
  if (!open_ravlet(kStoreKey, ravlet)) return kError;
  // Passes a plain pointer; key keeps ownership until this function returns.
  const int result = ravlet.store_key(key.get());
  if (result != 0) {
    complain(kStoreKey, "%s: %s", path.c_str(),
             result == 1 ? "the ravlet refused the key" : "the ravlet could not be reached");
  }
  return status_of(result);
}

int register_digest(int argc, char* argv[]) {
  std::vector<std::string> files;
  // Takes neither operands nor options of its own, so the handler has nothing to store.
  if (auto done = parse(
          kRegister, argc, argv, {}, [](int, const char*) { return true; }, 0, 0, files)) {
    return *done;
  }
  uint8_t digest[32];
  Ravlet ravlet;
  if (!open_ravlet(kRegister, ravlet)) return kError;
  const int result = ravlet.register_digest(digest);
  // Returning here keeps digest from being printed unless the ravlet filled it, so standard output
  // holds either 64 hex digits or nothing.
  if (result != 0) {
    complain(kRegister, "%s",
             result == 1 ? "the ravlet refused" : "the ravlet could not be reached");
    return status_of(result);
  }
  printf("%s\n", lower_hex(digest, sizeof digest).c_str());
  return kDone;
}

}  // namespace

// The operation must be the first word. Shifting by one puts its name at argv[0], where getopt
// expects the program name: "ravlet store-key k.pem" (argc 3) reaches store_key with argc 2 and
// k.pem at argv[1].
int run_ravlet(int argc, char* argv[]) {
  if (argc >= 2 && strcmp(argv[1], "store-key") == 0) return store_key(argc - 1, argv + 1);
  if (argc >= 2 && strcmp(argv[1], "register") == 0) return register_digest(argc - 1, argv + 1);
  std::vector<std::string> operands;
  // Serves --help and --version given without an operation. One operand is allowed through so that
  // the complaint below can quote it.
  if (auto done = parse(
          kRavlet, argc, argv, {}, [](int, const char*) { return true; }, 0, 1, operands)) {
    return *done;
  }
  if (operands.empty()) {
    complain(kRavlet, "missing store-key or register (see fwimage ravlet --help)");
  } else {
    complain(kRavlet, "unknown operation '%s' (see fwimage ravlet --help)", operands[0].c_str());
  }
  // Both operations returned above, so whatever gets this far is a usage error.
  return kError;
}

}  // namespace fwimage
