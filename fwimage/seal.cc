// fwimage seal and fwimage open: sealed blobs for a P-256 recipient.
//
// seal: IN (clear prefix and payload) becomes sender point | clear prefix |
// ciphertext | tag, made with a fresh key pair. open: the reverse, refused
// when the tag does not match.

#include <cstring>
#include <string>
#include <vector>

#include "fwimage/cli.h"
#include "fwimage/commands.h"
#include "imagelib/crypto/ecdh.h"
#include "imagelib/crypto/ecdsa.h"

namespace fwimage {

namespace {

// Encrypts a file to a P-256 public key, or decrypts one with the private key. Both commands fill
// a Request through parse_request, get an ECDH object from load_p256 and read the whole input into
// memory. They then work in place on one buffer laid out as point, clear prefix, payload and tag.
// run_seal has to build that layout before encrypting; run_open receives it from the file. The
// output file is opened only after the cryptographic step succeeds, so an earlier failure leaves
// no output behind.
const Command kSeal = {
    "seal",
    "Usage: fwimage seal --to RECIPIENT.pem [--clear N] [--passphrase-file FILE] IN OUT [-v]\n"
    "Seals IN for the holder of RECIPIENT's P-256 private key: OUT is a fresh public\n"
    "point (65 bytes), IN's first N bytes in clear, the rest AES-128-CTR encrypted,\n"
    "and an HMAC-SHA256 tag (32 bytes) over the clear bytes and the ciphertext.\n"
    "  --to RECIPIENT.pem  the recipient's P-256 key (public or private PEM)\n"
    "  --clear N           bytes of IN left in clear (default 0)\n"
    "  --passphrase-file FILE  the pass phrase of an encrypted key: FILE's first line\n"
    "  -h, --help, --version\n"};

const Command kOpen = {
    "open",
    "Usage: fwimage open --key KEY.pem [--clear N] [--passphrase-file FILE] IN OUT [-v]\n"
    "Opens a sealed blob with the recipient's P-256 private key: OUT gets the clear\n"
    "bytes and the decrypted payload. A tag that does not match is refused (exit 1)\n"
    "and OUT is not created. OUT is made readable by its owner only.\n"
    "  --key KEY.pem  the recipient's P-256 private key\n"
    "  --clear N      the clear prefix the blob was sealed with (default 0); another\n"
    "                 N than seal's opens with wrong bytes, which nothing can tell\n"
    "  --passphrase-file FILE  the pass phrase of an encrypted key: FILE's first line\n"
    "  -h, --help, --version\n"};

// kKey stands for --to in seal and --key in open, since both fill Request::key.
enum { kKey = 0x200, kClear };

// An uncompressed P-256 point: a marker byte, then X and Y of 32 bytes each.
constexpr size_t kPoint = 65;
constexpr size_t kTag = 32;
// What sealing adds to the input, 97 bytes: a 10-byte file becomes a 107-byte blob.
constexpr size_t kOverhead = kPoint + kTag;
constexpr size_t kSmallest = 101;        // the sealed-blob operations refuse anything shorter
// Being the largest int as well, it keeps the casts of lengths to int below exact.
constexpr size_t kLargest = 0x7FFFFFFF;  // their payload count is a signed 32-bit number

// An empty key means that the option was not given. clear counts from the start of the input file,
// not from the start of the blob.
struct Request {
  std::string key;
  size_t clear = 0;
  std::string in, out;
  Passphrase pass;
};

// Parses the options of seal (key option "--to") or open ("--key").
std::optional<int> parse_request(const Command& cmd, const char* key_option, int argc, char* argv[],
                                 Request& req) {
  std::vector<std::string> files;
  const auto handle = [&](int id, const char* arg) {
    if (id == kPassphraseFile) return read_passphrase_file(cmd, arg, req.pass);
    if (id == kKey) {
      req.key = arg;
      return true;
    }
    uint64_t n = 0;
    // Only the general limit is checked here; the callers compare the count with the real input
    // once they have read it.
    if (!parse_number(cmd, "--clear", arg, 0, kLargest, n)) return false;
    req.clear = static_cast<size_t>(n);
    return true;
  };
  // A value returned here is the exit status and ends the run; nullopt at the end means go on. Two
  // operands are required, so files[0] and files[1] exist below.
  if (auto done = parse(cmd, argc, argv,
                        {{key_option, required_argument, nullptr, kKey},
                         {"clear", required_argument, nullptr, kClear},
                         passphrase_option()},
                        handle, 2, 2, files)) {
    return done;
  }
  if (req.key.empty()) {
    complain(cmd, "--%s KEY.pem is required", key_option);
    return kError;
  }
  req.in = files[0];
  req.out = files[1];
  return std::nullopt;
}

// Loads a P-256 key for the exchange; false after a complaint.
bool load_p256(const Command& cmd, const char* option, const Request& req, bool need_private,
               std::unique_ptr<ECDH>& out) {
  const std::string& path = req.key;
  ossl::Pkey pkey;
  if (!read_key(cmd, path, req.pass, pkey)) return false;
  if (!pkey || !p256::is_p256_key(pkey.get())) {
    complain(cmd, "--%s: %s: not a P-256 key", option, path.c_str());
    return false;
  }
  // Only open needs the private half; seal accepts a public key. The test must come before pkey is
  // moved into the ECDH object.
  if (need_private && !p256::private_scalar(pkey.get())) {
    complain(cmd, "--%s: %s: not a P-256 private key", option, path.c_str());
    return false;
  }
  out = std::make_unique<ECDH>(std::move(pkey));
  if (!out->ok()) {
    complain(cmd, "--%s: %s: cannot use the P-256 key", option, path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int run_seal(int argc, char* argv[]) {
  Request req;
  if (auto done = parse_request(kSeal, "to", argc, argv, req)) return *done;
  std::unique_ptr<ECDH> recipient;
  if (!load_p256(kSeal, "to", req, false, recipient)) return kError;
  std::string in;
  if (!read_input(kSeal, req.in, in)) return kError;
  // A count equal to the file size passes: everything then stays in clear and only the tag is
  // added.
  if (req.clear > in.size()) {
    complain(kSeal, "--clear %zu: %s holds only %zu bytes", req.clear, req.in.c_str(), in.size());
    return kError;
  }
  const size_t len = in.size() + kOverhead;
  // A 3-byte input would give 100 bytes and is refused; 4 bytes give 101, the minimum. The message
  // subtracts the overhead to state the limits as input sizes.
  if (len < kSmallest || len > kLargest) {
    complain(kSeal, "%s: %zu bytes; a sealed blob needs %zu to %zu", req.in.c_str(), in.size(),
             kSmallest - kOverhead, kLargest - kOverhead);
    return kError;
  }
  std::vector<uint8_t> blob(len, 0);
  // The recipient's point goes in front because in_place_encrypt gets the other side's key only
  // through the buffer. In the finished blob the sender's point stands there.
  if (recipient->export_public_key(blob.data()) != kPoint) {
    complain(kSeal, "--to: %s: no public point", req.key.c_str());
    return kError;
  }
  // Fills the space behind the point and leaves the last 32 bytes for the tag.
  memcpy(blob.data() + kPoint, in.data(), in.size());
  // A new key pair for each run; only its public point travels, in the blob.
  const ECDH sender;
  if (!sender.ok() ||
      sender.in_place_encrypt(blob.data(), len, req.clear) != static_cast<int>(len)) {
    complain(kSeal, "%s: cannot seal", req.in.c_str());
    return kError;
  }
  OutputFile out(kSeal, req.out);
  // The chain stops at the first failure, so an incomplete write is not committed.
  return out.ok() && out.write_all(blob.data(), blob.size()) && out.commit() ? kDone : kError;
}

int run_open(int argc, char* argv[]) {
  Request req;
  if (auto done = parse_request(kOpen, "key", argc, argv, req)) return *done;
  std::unique_ptr<ECDH> key;
  if (!load_p256(kOpen, "key", req, true, key)) return kError;
  std::string sealed;
  if (!read_input(kOpen, req.in, sealed)) return kError;
  // The lower bound also keeps the unsigned subtractions of kOverhead below from wrapping: the
  // smallest blob leaves 101 - 97 = 4.
  if (sealed.size() < kSmallest || sealed.size() > kLargest) {
    complain(kOpen, "%s: %zu bytes is no sealed blob (%zu to %zu)", req.in.c_str(), sealed.size(),
             kSmallest, kLargest);
    return kError;
  }
  if (req.clear > sealed.size() - kOverhead) {
    complain(kOpen, "--clear %zu: %s holds only %zu bytes besides point and tag", req.clear,
             req.in.c_str(), sealed.size() - kOverhead);
    return kError;
  }
  std::vector<uint8_t> blob(sealed.begin(), sealed.end());
  // Success is the length without point and tag, clear prefix included: 10 for a 107-byte blob.
  // With any other result the buffer is not written out.
  const int opened = key->in_place_decrypt(blob.data(), blob.size(), req.clear);
  if (opened != static_cast<int>(blob.size() - kOverhead)) {
    complain(kOpen, "%s: refused: the tag does not match", req.in.c_str());
    return kFailed;
  }
  // The plaintext may be a secret: readable by its owner only.
  OutputFile out(kOpen, req.out, true);
  // Kept in a variable so that the buffer is wiped whether or not the write succeeded. The output
  // begins after the 65-byte point and stops before the tag.
  const bool written =
      out.ok() && out.write_all(blob.data() + kPoint, blob.size() - kOverhead) && out.commit();
  // A plain memset on a buffer about to be freed could be optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(blob.data(), blob.size());
  return written ? kDone : kError;
}

}  // namespace fwimage
