// fwimage key: the constants firmware needs to check signatures, as C source.

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/token_key.h"
#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/publickey.h"

namespace fwimage {

namespace {

// Loads one key, from a PEM file or a token, and prints its public numbers as C source. run_key
// parses the options, loads the key into pkey and branches on its type. A P-256 key goes into an
// ECDSA object and is printed; an RSA key passes the size checks first and then goes into a
// PublicKey. The refusals in run_key come before the first print, so a refused key puts no partial
// source on standard output.
const Command kKey = {
    "key",
    "Usage: fwimage key KEY.pem [--name NAME] [--style 0-5] [--passphrase-file FILE] [-v]\n"
    "RSA key: prints the modulus (96 words, in the chosen style), n0inv, R^2 mod n and\n"
    "-n^-1 mod 2^256 as C source. P-256 key: prints the public key as pub_x and pub_y.\n"
    "Instead of KEY.pem, a pkcs11: URI names a key on a PKCS#11 token (fwimage tokens).\n"
    "  --name NAME   the modulus array's name (default rsa_key); the others add\n"
    "                _n0inv, _rr and _n0inv256 (RSA only)\n"
    "  --style 0-5   0: n0inv and words, 1: words (default), 2: n0inv, words and e,\n"
    "                3: {words}, 4: little-endian hex, 5: big-endian hex (RSA only)\n"
    "  --passphrase-file FILE  the pass phrase of an encrypted key: FILE's first line\n"
    "  -h, --help, --version\n"};

// Starting at 0x200 keeps these ids above every one-character option, so a long option cannot be
// taken for a letter.
enum { kName = 0x200, kStyle };

// Style 2 holds the public exponent in one more uint32_t of the array; false
// after a complaint when it does not fit there.
bool exponent_fits_word(const std::string& path, const EVP_PKEY* key) {
  const auto e = rsa_number(kKey, path, key, OSSL_PKEY_PARAM_RSA_E, "public exponent");
  if (!e) return false;
  // Counts significant bits: 65537 has 17 and passes, 2^32 has 33 and is refused.
  if (BN_num_bits(e.get()) <= 32) return true;
  complain(kKey, "%s: --style 2: the public exponent (%d bits) does not fit its 32-bit word",
           path.c_str(), BN_num_bits(e.get()));
  return false;
}

}  // namespace

int run_key(int argc, char* argv[]) {
  std::string name;
  // Stays empty unless --style is given, so the P-256 branch can refuse even an explicit --style
  // 1, which equals the RSA default.
  std::optional<int> style;
  Passphrase pass;
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    if (id == kPassphraseFile) return read_passphrase_file(kKey, arg, pass);
    if (id == kName) return parse_identifier(kKey, "--name", arg, name);
    uint64_t n = 0;
    // Reached for every id not tested above, so a new option needs its own test before this line.
    if (!parse_number(kKey, "--style", arg, 0, 5, n)) return false;
    style = static_cast<int>(n);
    return true;
  };
  if (auto done = parse(kKey, argc, argv,
                        {{"name", required_argument, nullptr, kName},
                         {"style", required_argument, nullptr, kStyle},
                         passphrase_option()},
                        handle, 1, 1, files)) {
    return *done;
  }
  // Printing needs no login: a URI's PIN is masked at once.
  const std::string path = shown_key(files[0]);
  const bool token = is_token_key(path);
  ossl::Pkey pkey;
  if (!(token ? token_public_key(kKey, "", path, pkey) : read_key(kKey, path, pass, pkey))) {
    return kError;
  }
  // An empty pkey skips this branch and ends at the "neither" complaint below.
  if (pkey && p256::is_p256_key(pkey.get())) {
    if (!name.empty() || style) {
      complain(kKey, "%s: --name and --style apply to RSA keys only", path.c_str());
      return kError;
    }
    // The move empties pkey, so the type test has to come before it.
    const ECDSA key(std::move(pkey));
    uint8_t point[65];
    // Only checks that a public point exists: 65 bytes are the uncompressed form, a marker byte, X
    // and Y.
    if (key.export_public_key(point) != sizeof point) {
      complain(kKey, "%s: no public point to print", path.c_str());
      return kError;
    }
    key.print_public_key();
    return kDone;
  }
  if (!pkey || EVP_PKEY_is_a(pkey.get(), "RSA") != 1) {
    complain(kKey, "%s: neither an RSA nor a P-256 key", path.c_str());
    return kError;
  }
  // Both size checks read pkey and so must run before it moves into PublicKey.
  if (!rsa_modulus_fits(kKey, path, pkey.get())) return kError;
  if (style == 2 && !exponent_fits_word(path, pkey.get())) return kError;
  const PublicKey key(std::move(pkey));
  if (!key.ok()) {
    complain(kKey, "%s: cannot use the RSA key", path.c_str());
    return kError;
  }
  // The default is filled in only here, because the P-256 branch takes a non-empty name as a given
  // --name.
  if (name.empty()) name = "rsa_key";
  key.print_modulus(name.c_str(), style.value_or(1));
  // Styles 3 to 5 end without a newline.
  if (style.value_or(1) >= 3) printf("\n");
  // With --name boot the constants are boot, boot_n0inv, boot_rr and boot_n0inv256.
  printf("const uint32_t %s_n0inv = 0x%08x;\n", name.c_str(), key.n0inv());
  key.print_rr((name + "_rr").c_str());
  key.print_n0inv256((name + "_n0inv256").c_str());
  return kDone;
}

}  // namespace fwimage
