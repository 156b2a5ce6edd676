// fwimage sign: blob swap, ECDSA and RSA signatures in the one order that
// lets every signature cover what came before it: the swap changes the body,
// ECDSA signs the body into the header template, and RSA covers the header's
// ECDSA fields and swap word as well as the body.

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "fwimage/formats.h"
#include "fwimage/header.h"
#include "fwimage/token_key.h"
#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/ravlet/ravlet_signer.h"

namespace fwimage {

namespace {

const Command kSign = {
    "sign",
    "Usage: fwimage sign IN OUT [--rsa KEY.pem] [--ecdsa KEY.pem] [--template HDR.bin]\n"
    "                   [--fuses F.bin --info I.bin] [--swap FROM.bin TO.bin]\n"
    "                   [--side-files PREFIX] [-f FORMAT] [--plain] [-v]\n"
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
    "  -f, --format FORMAT  hex, bin, c or dump (default: from OUT's extension)\n"
    "  --plain             load Intel HEX with the unsigned layout\n"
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
// The swap word keeps the blob's length in 12 bits and its offset in 20.
constexpr size_t kMaxSwapSize = 0xFFF;
constexpr uint64_t kMaxSwapOffset = 0xFFFFF;

struct Request {
  std::string in, out, rsa, ecdsa, templ, fuses, info, swap_from, swap_to, side;
  std::optional<unsigned> format;
  bool plain = false;
};

// A private directory for the checked blobs, removed with them.
class PrivateDir {
 public:
  PrivateDir() {
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fwimage.XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~PrivateDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // Writes bytes to a new file in the directory; its path, or "" on failure.
  std::string put(const char* name, const std::string& bytes) {
    if (path_.empty()) return "";
    const std::string file = path_ + "/" + name;
    files_.push_back(file);
    UniqueFile f(fopen(file.c_str(), "wbx"));
    if (!f) return "";
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    return fclose(f.release()) == 0 && written ? file : "";
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// The blob swap, after checking every condition under which the library's
// swap would end the process. 0 done, else the exit status.
int swap(const Request& req, Image& img, SignedHeader& header) {
  std::string from, to;
  if (!read_input(kSign, req.swap_from, from) || !read_input(kSign, req.swap_to, to)) {
    return kError;
  }
  if (from.empty()) {
    complain(kSign, "--swap: %s is empty", req.swap_from.c_str());
    return kFailed;
  }
  if (from.size() != to.size()) {
    complain(kSign, "--swap: %s holds %zu bytes, %s %zu: blobs must be of the same length",
             req.swap_from.c_str(), from.size(), req.swap_to.c_str(), to.size());
    return kFailed;
  }
  if (from.size() > kMaxSwapSize) {
    complain(kSign, "--swap: %s holds %zu bytes, more than the %zu the header can record",
             req.swap_from.c_str(), from.size(), kMaxSwapSize);
    return kFailed;
  }
  // Searching stays inside the buffer: the range ends at ro_end or the buffer's end.
  const uint64_t buffer_end = Image::kFlashBase + Image::kSize;
  if (img.ro_end > buffer_end || img.rx_base < Image::kFlashBase) {
    complain(kSign, "%s: the image's bounds leave the flash buffer", req.in.c_str());
    return kError;
  }
  const uint64_t at = img.find_blob(img.rx_base, from);
  if (at == 0) {
    complain(kSign, "--swap: %s not found in the image", req.swap_from.c_str());
    return kFailed;
  }
  // From the next byte on: an overlapping second occurrence counts too.
  if (img.find_blob(at + 1, from) != 0) {
    complain(kSign, "--swap: %s found more than once in the image", req.swap_from.c_str());
    return kFailed;
  }
  if (at - img.rx_base > kMaxSwapOffset) {
    complain(kSign, "--swap: %s lies too far into the image to be recorded", req.swap_from.c_str());
    return kFailed;
  }
  // The library reads the blobs again: hand it the very bytes checked here.
  PrivateDir dir;
  const std::string from_copy = dir.put("from", from);
  const std::string to_copy = dir.put("to", to);
  if (from_copy.empty() || to_copy.empty()) {
    complain(kSign, "--swap: cannot make a private copy of the blobs");
    return kError;
  }
  img.swap_blob(from_copy, to_copy, header);
  return kDone;
}

// Checks the keys' types; 0, else the exit status.
int check_keys(const Request& req) {
  if (!req.ecdsa.empty() && !is_token_key(req.ecdsa)) {
    ossl::Pkey key;
    if (!read_key(kSign, req.ecdsa, key)) return kError;
    const ossl::SecureBignum d = key ? p256::private_scalar(key.get()) : nullptr;
    if (!key || !p256::is_p256_key(key.get()) || !d || !p256::scalar_in_range(d.get())) {
      complain(kSign, "--ecdsa: %s: not a P-256 private key", req.ecdsa.c_str());
      return kError;
    }
  }
  if (!req.rsa.empty() && !is_token_key(req.rsa)) {
    ossl::Pkey key;
    if (!read_key(kSign, req.rsa, key)) return kError;
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
      complain(kSign, "--rsa: %s: not an RSA key", req.rsa.c_str());
      return kError;
    }
    if (!rsa_modulus_fits(kSign, "--rsa: " + req.rsa, key.get())) return kError;
  }
  return kDone;
}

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
                         {"plain", no_argument, nullptr, kPlain}},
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
  if (const int bad = check_keys(req); bad != kDone) return bad;
  // Keys on tokens: logged in to before any work, once per token.
  TokenSigners tokens;
  Signer* const rsa_signer =
      is_token_key(req.rsa) ? tokens.open(kSign, "--rsa", req.rsa, SignatureKind::kRsaPkcs1Sha256)
                            : nullptr;
  if (is_token_key(req.rsa) && !rsa_signer) return kError;
  Signer* const ecdsa_signer =
      is_token_key(req.ecdsa) ? tokens.open(kSign, "--ecdsa", req.ecdsa, SignatureKind::kEcdsaP256)
                              : nullptr;
  if (is_token_key(req.ecdsa) && !ecdsa_signer) return kError;
  std::string fuses, info, templ;
  if (!req.rsa.empty() && (!read_input(kSign, req.fuses, fuses, kBlock) ||
                           !read_input(kSign, req.info, info, kBlock))) {
    return kError;
  }
  if (!req.templ.empty() && !read_input(kSign, req.templ, templ, kHeaderSize)) return kError;

  const ImagePtr img = new_image();
  if (!load_image(kSign, req.in, req.plain, *img)) return kError;
  if (static_cast<size_t>(img->high - img->base) < kHeaderSize) {
    complain(kSign, "%s: shorter than its %zu-byte header", req.in.c_str(), kHeaderSize);
    return kError;
  }
  SignedHeader header;
  memcpy(&header,
         templ.empty() ? img->mem + img->base : reinterpret_cast<const uint8_t*>(templ.data()),
         kHeaderSize);

  // RSA sets the size itself; an image signed with ECDSA alone needs it as much.
  header.image_size = static_cast<uint32_t>(img->high - img->base);
  if (!req.swap_from.empty()) {
    if (const int refused = swap(req, *img, header); refused != kDone) return refused;
  }
  if (!req.ecdsa.empty()) {
    ECDSA key = ecdsa_signer ? ECDSA(*ecdsa_signer) : ECDSA(req.ecdsa);
    if (!img->sign_ecdsa(key, header)) {
      complain(kSign, "--ecdsa: %s: the signature was not made", shown_key(req.ecdsa).c_str());
      return kFailed;
    }
  }
  if (req.rsa.empty()) {
    memcpy(img->mem + img->base, &header, kHeaderSize);
  } else {
    RavletSigner ravlet;
    PublicKey key = rsa_signer ? PublicKey(*rsa_signer) : PublicKey(req.rsa, &ravlet);
    if (!key.ok()) {
      complain(kSign, "--rsa: %s: cannot use the RSA key", shown_key(req.rsa).c_str());
      return kError;
    }
    if (!img->sign_rsa(key, header, reinterpret_cast<const uint8_t*>(fuses.data()),
                       reinterpret_cast<const uint8_t*>(info.data()), req.side)) {
      complain(kSign, "--rsa: %s: the signature was not made", shown_key(req.rsa).c_str());
      return kFailed;
    }
  }
  return write_image(kSign, *img, *req.format, req.out) ? kDone : kError;
}

}  // namespace fwimage
