// fwimage: the image library's operations on the command line. This file only
// dispatches to the subcommands.
//
// Exit status: 0 done, 1 a check failed or the operation was refused, 2 usage
// or input/output error.

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "imagelib/sys/stdfds.h"

namespace {

struct Entry {
  const char* name;
  int (*run)(int argc, char* argv[]);
  bool keys;  // reads key files: needs OpenSSL's configuration and cipher tables
};

constexpr Entry kCommands[] = {
    {"info", fwimage::run_info, false},    {"convert", fwimage::run_convert, false},
    {"crc", fwimage::run_crc, false},      {"sign", fwimage::run_sign, true},
    {"verify", fwimage::run_verify, true}, {"key", fwimage::run_key, true},
    {"keygen", fwimage::run_keygen, true}, {"seal", fwimage::run_seal, true},
    {"open", fwimage::run_open, true},     {"ravlet", fwimage::run_ravlet, true},
    {"tokens", fwimage::run_tokens, true},
};

constexpr char kUsage[] =
    "Usage: fwimage COMMAND [options] [operands]\n"
    "Commands (each with --help, -v/--verbose and --version):\n"
    "  info FILE [--plain] [--json]            bounds, size, CRC-32, SHA-256, header fields\n"
    "  convert IN OUT [-f hex|bin|c|dump] [--name NAME] [--pad WORD | --pad-random]\n"
    "       [--pad-to ADDR] [--plain]\n"
    "  crc FILE [--plain]                      CRC-32 of the image proper\n"
    "  sign IN OUT [--rsa KEY.pem] [--ecdsa KEY.pem] [--template HDR.bin]\n"
    "       [--fuses F.bin --info I.bin] [--swap FROM.bin TO.bin] [--side-files PREFIX]\n"
    "       [-f FORMAT] [--plain]\n"
    "  verify IN [--rsa PUB.pem] [--ecdsa PUB.pem] [--fuses F.bin --info I.bin | --hashes FILE]\n"
    "  key KEY.pem [--name NAME] [--style 0-5]   key constants as C source\n"
    "  keygen --rsa BITS [--e3] OUT.pem | --ecdsa OUT.pem   a new private key (mode 0600)\n"
    "  seal --to RECIPIENT.pem [--clear N] IN OUT\n"
    "  open --key KEY.pem [--clear N] IN OUT\n"
    "  ravlet store-key KEY.pem | ravlet register\n"
    "  tokens [URI]                            PKCS#11 tokens and their keys' URIs\n"
    "IN and FILE may be ELF (told by its magic) or Intel HEX; with --address ADDR (info,\n"
    "convert, crc, sign, verify) a raw binary whose first byte is at flash address ADDR.\n"
    "A key of sign, verify or key may be a pkcs11: URI of a key on a PKCS#11 token. The\n"
    "commands that read key files take --passphrase-file FILE for encrypted ones; else the\n"
    "pass phrase is asked on the terminal.\n"
    "Exit status: 0 done, 1 a check failed or refused, 2 usage or input/output error.\n";

int dispatch(int argc, char* argv[]) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return fwimage::kError;
  }
  const char* name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
    fputs(kUsage, stdout);
    return fwimage::kDone;
  }
  if (strcmp(name, "--version") == 0) {
    printf("fwimage %s\n", fwimage::version());
    return fwimage::kDone;
  }
  for (const Entry& e : kCommands) {
    if (strcmp(name, e.name) != 0) continue;
    // Without keys nothing needs the system's OpenSSL configuration or the
    // legacy name tables: skipping them is most of the start-up time.
    if (!e.keys) {
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                          nullptr);
    }
    return e.run(argc - 1, argv + 1);
  }
  fprintf(stderr, "fwimage: unknown command '%s' (see fwimage --help)\n", name);
  return fwimage::kError;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!ensure_std_fds()) return fwimage::kError;
  const int status = dispatch(argc, argv);
  // What a run prints is its result: output that did not get out is an error.
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout) != 0) {
    fprintf(stderr, "fwimage: standard output: cannot write: %s\n",
            strerror(errno != 0 ? errno : EIO));
    return fwimage::kError;
  }
  return status;
}
