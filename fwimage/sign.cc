// fwimage sign: blob swap, ECDSA and RSA signatures in the one order that
// lets every signature cover what came before it: the swap changes the body,
// ECDSA signs the body into the header template, and RSA covers the header's
// ECDSA fields and swap word as well as the body.

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/formats.h"
#include "fwimage/header.h"
#include "fwimage/token_key.h"
#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/ravlet/ravlet.h"
#include "imagelib/ravlet/ravlet_signer.h"

namespace fwimage {

namespace {

const Command kSign = {
    "sign",
    "Usage: fwimage sign IN OUT [--rsa KEY.pem] [--ecdsa KEY.pem] [--template HDR.bin]\n"
    "                   [--fuses F.bin --info I.bin] [--swap FROM.bin TO.bin] [--address ADDR]\n"
    "                   [--side-files PREFIX] [--passphrase-file FILE] [-f FORMAT] [--plain]\n"
    "                   [-v]\n"
    "Signs IN (ELF or Intel HEX) into OUT: first the blob swap, then ECDSA over the body\n"
    "into the header, then RSA over header and body, so RSA covers the ECDSA fields and\n"
    "the swap word. At least one of --rsa and --ecdsa.\n"
    "  --rsa KEY.pem       RSA key; a public key alone signs on the ravlet\n"
    "  --ecdsa KEY.pem     P-256 private key\n"
    "  Instead of KEY.pem, a pkcs11: URI names a key on a PKCS#11 token (fwimage tokens).\n"
    "  --template HDR.bin  the 1024-byte header template (default: IN's first 1024 bytes)\n"
    "  --fuses F.bin, --info I.bin  the 512-byte blocks RSA covers (needed with --rsa)\n"
    "  --swap FROM.bin TO.bin  replace the one occurrence of FROM's bytes by TO's\n"
    "  --side-files PREFIX  also write PREFIX.hashes, PREFIX.info and PREFIX.fuses\n"
    "  --passphrase-file FILE  the pass phrase of encrypted keys: FILE's first line\n"
    "  -f, --format FORMAT  hex, bin, c or dump (default: from OUT's extension)\n"
    "  --address ADDR      IN is a raw binary starting at flash address ADDR\n"
    "  --plain             load Intel HEX or a raw binary with the unsigned layout\n"
    "  -v, --verbose       the library's diagnostics on stderr\n"
    "  -h, --help, --version\n"};

enum {
  kFormat = 'f',
  kRsa = 0x200,
  kEcdsa,
  kTemplate,
  kFuses,
  kInfo,
  kSwap,
  kSwapTo,
  kSide,
  kPlain
};

constexpr size_t kBlock = 512;
constexpr size_t kHeaderSize = signed_header::kSize;
constexpr size_t kHimgFrom = signed_header::kHimgFrom;

struct Request {
  std::string in, out, rsa, ecdsa, templ, fuses, info, swap_from, swap_to, side;
  std::optional<unsigned> format;
  std::optional<uint32_t> address;
  bool plain = false;
  Passphrase pass;
};

// The keys, each file read once.
struct Keys {
  RavletSigner ravlet;  // signs for a public-only RSA key
  std::unique_ptr<ECDSA> ecdsa;
  std::unique_ptr<PublicKey> rsa;
};

// The blob swap; 0 done, else the exit status after one line saying why not.
int swap(const Request& req, Image& img, SignedHeader& header) {
  std::string from, to;
  if (!read_input(kSign, req.swap_from, from) || !read_input(kSign, req.swap_to, to)) {
    return kError;
  }
  const SwapResult r = img.swap_blob_bytes(from, to, header);
  const char* blob = req.swap_from.c_str();
  switch (r.refusal) {
    case SwapRefusal::kNone:
      return kDone;
    case SwapRefusal::kBlobs:
      if (from.empty()) {
        complain(kSign, "--swap: %s is empty", blob);
      } else {
        complain(kSign, "--swap: %s holds %zu bytes, %s %zu: blobs must be of the same length",
                 blob, from.size(), req.swap_to.c_str(), to.size());
      }
      break;
    case SwapRefusal::kTooLong:
      complain(kSign, "--swap: %s holds %zu bytes, more than the 4095 the header can record", blob,
               from.size());
      break;
    case SwapRefusal::kNotFound:
      complain(kSign, "--swap: %s not found in the image", blob);
      break;
    case SwapRefusal::kTwice:
      complain(kSign, "--swap: %s found more than once in the image", blob);
      break;
    case SwapRefusal::kInHeader:
      complain(kSign, "--swap: %s lies in the image's header at 0x%05lx, which signing overwrites",
               blob, static_cast<unsigned long>(r.at));
      break;
    case SwapRefusal::kOutsideImage:
      complain(kSign, "--swap: %s at 0x%05lx runs past the image's end at 0x%05lx", blob,
               static_cast<unsigned long>(r.at),
               static_cast<unsigned long>(Image::kFlashBase + img.high));
      break;
  }
  return kFailed;
}

// Loads the keys in files and checks their types; 0, else the exit status.
int load_keys(const Request& req, Keys& keys) {
  if (!req.ecdsa.empty() && !is_token_key(req.ecdsa)) {
    ossl::Pkey key;
    if (!read_key(kSign, req.ecdsa, req.pass, key)) return kError;
    const ossl::SecureBignum d = key ? p256::private_scalar(key.get()) : nullptr;
    if (!key || !p256::is_p256_key(key.get()) || !d || !p256::scalar_in_range(d.get())) {
      complain(kSign, "--ecdsa: %s: not a P-256 private key", req.ecdsa.c_str());
      return kError;
    }
    keys.ecdsa = std::make_unique<ECDSA>(std::move(key));
  }
  if (!req.rsa.empty() && !is_token_key(req.rsa)) {
    ossl::Pkey key;
    if (!read_key(kSign, req.rsa, req.pass, key)) return kError;
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
      complain(kSign, "--rsa: %s: not an RSA key", req.rsa.c_str());
      return kError;
    }
    if (!rsa_modulus_fits(kSign, "--rsa: " + req.rsa, key.get())) return kError;
    keys.rsa = std::make_unique<PublicKey>(std::move(key), &keys.ravlet);
    if (!keys.rsa->ok()) {
      complain(kSign, "--rsa: %s: cannot use the RSA key", req.rsa.c_str());
      return kError;
    }
    // Found out before any PIN is asked or file written.
    if (keys.rsa->signs_remotely() && !Ravlet().present()) {
      complain(kSign,
               "--rsa: %s: a public key signs on the ravlet: no ravlet found (vendor 1050, "
               "product 0211 or 0200)",
               req.rsa.c_str());
      return kError;
    }
  }
  return kDone;
}

// The side files of an RSA signature, made next to their final names before
// signing (so that one that cannot be written stops the run before the PIN
// is asked) and renamed into place only once the signature is made.
class SideFiles {
 public:
  // Nothing to do for an empty prefix; false after a complaint.
  bool create(const std::string& prefix) {
    if (prefix.empty()) return true;
    for (const char* ext : {".hashes", ".info", ".fuses"}) {
      const std::string path = prefix + ext;
      // Found now rather than by the last rename, when the others are in place.
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        complain(kSign, "%s: cannot create: %s", path.c_str(), strerror(EISDIR));
        return false;
      }
      files_.push_back(std::make_unique<OutputFile>(kSign, path, true));
      if (!files_.back()->ok()) return false;
    }
    return true;
  }
  // The signed message Himg | Hfss | Hinf of the image sign_rsa signed, and the
  // two blocks; false after a complaint.
  bool commit(const Image& img, const std::string& fuses, const std::string& info) {
    if (files_.empty()) return true;
    uint8_t hashes[3 * 32];
    const size_t size = static_cast<size_t>(img.high - img.base);
    if (!sha256(img.mem + img.base + kHimgFrom, size - kHimgFrom, hashes) ||
        !sha256(reinterpret_cast<const uint8_t*>(fuses.data()), fuses.size(), hashes + 32) ||
        !sha256(reinterpret_cast<const uint8_t*>(info.data()), info.size(), hashes + 64)) {
      complain(kSign, "--side-files: cannot compute SHA-256");
      return false;
    }
    const uint8_t* contents[] = {hashes, reinterpret_cast<const uint8_t*>(info.data()),
                                 reinterpret_cast<const uint8_t*>(fuses.data())};
    const size_t sizes[] = {sizeof hashes, info.size(), fuses.size()};
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i]->write_all(contents[i], sizes[i])) return false;
    }
    for (const auto& f : files_) {
      if (!f->commit()) return false;
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<OutputFile>> files_;
};

// getopt takes one value per option: "--swap FROM TO" becomes "--swap=FROM --swap-to=TO".
std::vector<std::string> split_swap(int argc, char* argv[]) {
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    const bool joined = args[i].rfind("--swap=", 0) == 0;
    if (args[i] != "--swap" && !joined) continue;
    const size_t to = joined ? i + 1 : i + 2;
    if (to >= args.size()) break;  // reported as a missing value
    if (!joined) {
      args[i] += "=" + args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
    args[i + 1] = "--swap-to=" + args[i + 1];
    ++i;
  }
  return args;
}

std::optional<int> parse_request(int argc, char* argv[], Request& req) {
  std::vector<std::string> split = split_swap(argc, argv);
  std::vector<char*> args;
  for (std::string& a : split) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    std::string* slots[] = {&req.rsa,  &req.ecdsa,     &req.templ,   &req.fuses,
                            &req.info, &req.swap_from, &req.swap_to, &req.side};
    switch (id) {
      case kFormat:
        req.format = format_by_name(kSign, arg);
        return req.format.has_value();
      case kPlain:
        req.plain = true;
        return true;
      case kAddressId:
        return parse_address(kSign, arg, req.address);
      case kPassphraseFile:
        return read_passphrase_file(kSign, arg, req.pass);
      default:
        *slots[id - kRsa] = arg;
        return true;
    }
  };
  if (auto done = parse(kSign, static_cast<int>(split.size()), args.data(),
                        {{"format", required_argument, nullptr, kFormat},
                         {"rsa", required_argument, nullptr, kRsa},
                         {"ecdsa", required_argument, nullptr, kEcdsa},
                         {"template", required_argument, nullptr, kTemplate},
                         {"fuses", required_argument, nullptr, kFuses},
                         {"info", required_argument, nullptr, kInfo},
                         {"swap", required_argument, nullptr, kSwap},
                         {"swap-to", required_argument, nullptr, kSwapTo},
                         {"side-files", required_argument, nullptr, kSide},
                         {"plain", no_argument, nullptr, kPlain},
                         kAddressOption,
                         passphrase_option()},
                        handle, 2, 2, files)) {
    return done;
  }
  req.in = files[0];
  req.out = files[1];
  const auto usage = [](const char* what) {
    complain(kSign, "%s (see fwimage sign --help)", what);
    return kError;
  };
  if (req.rsa.empty() && req.ecdsa.empty())
    return usage("nothing to sign: give --rsa, --ecdsa or both");
  if (req.swap_from.empty() != req.swap_to.empty())
    return usage("--swap needs FROM.bin and TO.bin");
  if (!req.rsa.empty() && (req.fuses.empty() || req.info.empty())) {
    return usage("--rsa needs --fuses F.bin and --info I.bin");
  }
  if (req.rsa.empty() && (!req.fuses.empty() || !req.info.empty() || !req.side.empty())) {
    return usage("--fuses, --info and --side-files go with --rsa");
  }
  if (!req.format) req.format = format_by_extension(kSign, req.out);
  if (!req.format) return kError;
  return std::nullopt;
}

}  // namespace

int run_sign(int argc, char* argv[]) {
  Request req;
  if (auto done = parse_request(argc, argv, req)) return *done;
  // Keys on tokens: logged in to before any work, once per token; the
  // signers outlive the keys that sign through them.
  TokenSigners tokens;
  Keys keys;
  if (const int bad = load_keys(req, keys); bad != kDone) return bad;
  if (is_token_key(req.rsa)) {
    Signer* const signer = tokens.open(kSign, "--rsa", req.rsa, SignatureKind::kRsaPkcs1Sha256);
    if (!signer) return kError;
    keys.rsa = std::make_unique<PublicKey>(*signer);
    if (!keys.rsa->ok()) {
      complain(kSign, "--rsa: %s: cannot use the RSA key", shown_key(req.rsa).c_str());
      return kError;
    }
  }
  if (is_token_key(req.ecdsa)) {
    Signer* const signer = tokens.open(kSign, "--ecdsa", req.ecdsa, SignatureKind::kEcdsaP256);
    if (!signer) return kError;
    keys.ecdsa = std::make_unique<ECDSA>(*signer);
  }
  std::string fuses, info, templ;
  if (!req.rsa.empty() && (!read_input(kSign, req.fuses, fuses, kBlock) ||
                           !read_input(kSign, req.info, info, kBlock))) {
    return kError;
  }
  if (!req.templ.empty() && !read_input(kSign, req.templ, templ, kHeaderSize)) return kError;

  const ImagePtr img = new_image();
  if (!load_image(kSign, req.in, req.plain, req.address, *img)) return kError;
  if (static_cast<size_t>(img->high - img->base) < kHeaderSize) {
    complain(kSign, "%s: shorter than its %zu-byte header", req.in.c_str(), kHeaderSize);
    return kError;
  }
  SideFiles side;
  if (!side.create(req.side)) return kError;
  SignedHeader header = signed_header::decode(
      templ.empty() ? img->mem + img->base : reinterpret_cast<const uint8_t*>(templ.data()));

  // RSA sets the size itself; an image signed with ECDSA alone needs it as much.
  header.image_size = static_cast<uint32_t>(img->high - img->base);
  if (!req.swap_from.empty()) {
    if (const int refused = swap(req, *img, header); refused != kDone) return refused;
  }
  if (keys.ecdsa && !img->sign_ecdsa(*keys.ecdsa, header)) {
    complain(kSign, "--ecdsa: %s: the signature was not made", shown_key(req.ecdsa).c_str());
    return kFailed;
  }
  if (!keys.rsa) {
    signed_header::encode(header, img->mem + img->base);
  } else {
    // The side files are written here, not by the library, so that they
    // appear whole and only with a signature.
    if (!img->sign_rsa(*keys.rsa, header, reinterpret_cast<const uint8_t*>(fuses.data()),
                       reinterpret_cast<const uint8_t*>(info.data()), "")) {
      complain(kSign, "--rsa: %s: the signature was not made", shown_key(req.rsa).c_str());
      return kFailed;
    }
    if (!side.commit(*img, fuses, info)) return kError;
  }
  return write_image(kSign, *img, *req.format, req.out) ? kDone : kError;
}

}  // namespace fwimage
