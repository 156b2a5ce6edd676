// fwimage keygen: a new signing key as a PEM file, so that nobody needs the
// openssl command line for one. The key goes through a memory buffer that is
// wiped when freed, and out through the output file's private mode: 0600, and
// never readable by others while it is written.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/ravlet/ravlet.h"

namespace fwimage {

namespace {

const Command kKeygen = {
    "keygen",
    "Usage: fwimage keygen --rsa BITS [--e3] OUT.pem | --ecdsa OUT.pem [-v]\n"
    "Writes a new private key to OUT.pem (mode 0600) for fwimage sign.\n"
    "  --rsa BITS  an RSA key of 2048 or 3072 bits, public exponent 65537\n"
    "  --e3        with --rsa 2048: public exponent 3, a key the ravlet can store\n"
    "  --ecdsa     a P-256 key\n"
    "  -h, --help, --version\n"};

enum { kRsa = 0x200, kE3, kEcdsa };

// An RSA key of the given size and public exponent; empty when OpenSSL fails.
ossl::Pkey rsa_key(unsigned bits, unsigned long exponent) {
  const ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  const ossl::SecureBignum e(BN_new());
  EVP_PKEY* key = nullptr;
  if (!ctx || !e || BN_set_word(e.get(), exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return ossl::Pkey(key);
}

// A key the ravlet can store: exponent 3 and every part of its full length.
// About one key in a hundred has a part with a leading zero byte, which the
// ravlet's fixed-length part frames cannot carry, so such a key is made again.
ossl::Pkey ravlet_key() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    ossl::Pkey key = rsa_key(2048, 3);
    if (!key || ravlet_storable(key.get()) == Storable::kYes) return key;
  }
  return nullptr;
}

// Writes the key as PEM (PKCS#8, unencrypted); false after a complaint.
bool write_pem(const Command& cmd, EVP_PKEY* key, OutputFile& out, const std::string& path) {
  // Secure-heap memory, cleansed when the BIO goes.
  const ossl::Bio mem(BIO_new(BIO_s_secmem()));
  char* data = nullptr;
  if (!mem ||
      PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      BIO_get_mem_data(mem.get(), &data) <= 0 || data == nullptr) {
    ERR_clear_error();
    complain(cmd, "%s: the key was not written: OpenSSL failed", path.c_str());
    return false;
  }
  const long n = BIO_get_mem_data(mem.get(), &data);
  return out.write_all(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n)) &&
         out.commit();
}

}  // namespace

int run_keygen(int argc, char* argv[]) {
  std::optional<unsigned> bits;
  bool e3 = false;
  bool ecdsa = false;
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    uint64_t n = 0;
    switch (id) {
      case kRsa:
        if (!parse_number(kKeygen, "--rsa", arg, 2048, 3072, n)) return false;
        if (n != 2048 && n != 3072) {
          complain(kKeygen, "--rsa: %s bits: give 2048 or 3072", arg);
          return false;
        }
        bits = static_cast<unsigned>(n);
        return true;
      case kE3:
        e3 = true;
        return true;
      default:
        ecdsa = true;
        return true;
    }
  };
  if (auto done = parse(kKeygen, argc, argv,
                        {{"rsa", required_argument, nullptr, kRsa},
                         {"e3", no_argument, nullptr, kE3},
                         {"ecdsa", no_argument, nullptr, kEcdsa}},
                        handle, 1, 1, files)) {
    return *done;
  }
  const auto usage = [](const char* what) {
    complain(kKeygen, "%s (see fwimage keygen --help)", what);
    return kError;
  };
  if (e3 && !bits) return usage("--e3 goes with --rsa");
  if (bits.has_value() == ecdsa) return usage("give --rsa BITS or --ecdsa, one of them");
  // The ravlet holds a 2048-bit modulus and a one-byte exponent.
  if (e3 && *bits != 2048) return usage("--e3 makes a key for the ravlet, which stores 2048 bits");

  // The output first: a key is not made for a place it cannot go.
  OutputFile out(kKeygen, files[0], true);
  if (!out.ok()) return kError;
  const ossl::Pkey key = ecdsa ? ossl::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))
                         : e3  ? ravlet_key()
                               : rsa_key(*bits, RSA_F4);
  if (!key) {
    ERR_clear_error();
    complain(kKeygen, "%s: the key was not made: OpenSSL failed", files[0].c_str());
    return kError;
  }
  if (!write_pem(kKeygen, key.get(), out, files[0])) return kError;
  return kDone;
}

}  // namespace fwimage
