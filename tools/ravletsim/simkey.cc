/*
 * Plays the device end of a U2F-HID or bulk exchange and computes real answers with OpenSSL. Bytes
 * enter through receive(), which hands complete requests to handle_frame(); message requests go on
 * to handle_apdu() and its per-command methods, and send() cuts the answer into packets that wait
 * in outbox_ until take_output(). One configured fault may alter an answer on the way out, after
 * the command has done its work. State carries over between requests: a channel lock, the
 * selection, PIN tries, issued tokens, touches and stored key parts. In the applet, select must
 * come before info, pin, sign and key parts, but not before register.
 */
#include "simkey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ravletsim {
namespace {

constexpr size_t kReport = 64;
// Seven bytes head a first report (channel 4, command 1, length 2) and five head a continuation
// (channel 4, sequence 1), which leaves 57 and 59 bytes of data.
constexpr size_t kInitData = kReport - 7;
constexpr size_t kContData = kReport - 5;
// With its 7-byte header the largest payload makes a frame of exactly 2048 bytes.
constexpr size_t kMaxPayload = 2041;
constexpr uint8_t kMsg = 0x83, kLock = 0x84, kWink = 0x88, kError = 0xBF;
// U2F-HID error codes.
constexpr uint8_t kErrInvalidCmd = 0x01, kErrInvalidLen = 0x03, kErrInvalidSeq = 0x04,
                  kErrBusy = 0x06;
constexpr uint8_t kAppletId[] = {0x53, 0x53, 0x48, 0x00, 0x01, 0x01};
constexpr uint8_t kDigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// Exact byte length of each key part by index, in the order key_from_parts() reads them: p, q, dp,
// dq, qinv, n, e. No length is zero, so key_part() can take an empty slot to mean a part that has
// not arrived.
constexpr size_t kPartLength[7] = {128, 128, 128, 128, 128, 256, 1};
// A correct PIN restores this count. The starting value of pin_tries_ is a separate literal in the
// header, so change both together.
constexpr int kPinTries = 3;

// Wipes itself on every way out of the scope that holds it, so early returns need no cleanup of
// their own.
struct Secret16 {
  uint8_t b[16];
  ~Secret16() { OPENSSL_cleanse(b, sizeof b); }
};

Bytes status(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

Bytes with_status(Bytes data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

bool sha256(const uint8_t* data, size_t len, uint8_t out[32]) {
  unsigned int n = 0;
  return EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

// One AES-128 block, no chaining.
bool aes_block(bool encrypt, const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  // ECB over a single block is the bare cipher. Padding must be off: when decrypting, OpenSSL
  // would otherwise hold the only block back for a final call, and n would come out as 0 instead
  // of 16.
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  return ctx &&
         EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) ==
             1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &n, in, 16) == 1 && n == 16;
}

// AES-CMAC under key over the SHA-256 digest of data: the sign command's tag.
bool cmac_tag(const uint8_t key[16], const uint8_t* data, size_t len, uint8_t tag[16]) {
  uint8_t digest[32];
  if (!sha256(data, len, digest)) return false;
  ossl::Mac mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) return false;
  ossl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  // A writable array, because the parameter constructor takes a plain char pointer; the size 0
  // passed with it makes OpenSSL measure the string itself.
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_END};
  size_t n = 0;
  return ctx && EVP_MAC_init(ctx.get(), key, 16, params) == 1 &&
         EVP_MAC_update(ctx.get(), digest, sizeof digest) == 1 &&
         EVP_MAC_final(ctx.get(), tag, &n, 16) == 1 && n == 16;
}

// SHA-256 of the x coordinate of the point shared with the host's point.
bool shared_secret(EVP_PKEY* own, const uint8_t* point, size_t len, uint8_t out[32]) {
  char group[] = "prime256v1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), len),
      OSSL_PARAM_END};
  // The host's point arrives as raw bytes, so it is first made into a public key object. A point
  // that OpenSSL refuses ends here with false, before own is used.
  ossl::PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) !=
          1) {
    return false;
  }
  ossl::Pkey peer(raw);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  uint8_t x[32];
  // The capacity going in and the length coming out. P-256 gives x at its full 32 bytes, leading
  // zeros included, so both sides hash the same input.
  size_t n = sizeof x;
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), x, &n) == 1 && n == 32 && sha256(x, 32, out);
  OPENSSL_cleanse(x, sizeof x);
  return ok;
}

// A simulated key's file is never encrypted: without this, OpenSSL would ask
// for a pass phrase, and read it from standard input when there is no terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// Returns null with error filled in, both for a file that cannot be opened and for one that does
// not parse as a private key.
ossl::Pkey load_private_key(const std::string& path, std::string& error) {
  ossl::Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    error = "cannot read " + path;
    return nullptr;
  }
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) error = path + ": not a PEM private key (an encrypted one is not taken)";
  return key;
}

bool is_rsa2048(const EVP_PKEY* key) {
  return EVP_PKEY_is_a(key, "RSA") == 1 && EVP_PKEY_get_bits(key) == 2048;
}

ossl::SecureBignum to_bn(const Bytes& b) {
  return ossl::SecureBignum(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// The private key from the stored parts; d follows from e, p and q. Null when
// the parts do not make a consistent 2048-bit key.
ossl::Pkey key_from_parts(const std::array<Bytes, 7>& parts) {
  // The modulus and the exponent arrive as parts too, so nothing guarantees that they belong to p
  // and q. That is why p * q is compared with n before anything is derived.
  ossl::SecureBignum p = to_bn(parts[0]), q = to_bn(parts[1]), dp = to_bn(parts[2]),
                     dq = to_bn(parts[3]), qinv = to_bn(parts[4]), n = to_bn(parts[5]),
                     e = to_bn(parts[6]);
  ossl::SecureBignum pq(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
  ossl::Ptr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  if (!p || !q || !dp || !dq || !qinv || !n || !e || !pq || !p1 || !q1 || !phi || !ctx ||
      BN_mul(pq.get(), p.get(), q.get(), ctx.get()) != 1 || BN_cmp(pq.get(), n.get()) != 0 ||
      BN_sub(p1.get(), p.get(), BN_value_one()) != 1 ||
      BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
      BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1) {
    return nullptr;
  }
  // d is the inverse of e modulo (p-1)(q-1). In small numbers, p = 11, q = 5 and e = 3 give phi =
  // 40 and d = 27, since 3 * 27 = 81 = 2 * 40 + 1. An e that shares a factor with phi, such as any
  // even one, has no inverse and gives null.
  ossl::SecureBignum d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!d || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    return nullptr;
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  ossl::Pkey key(raw);
  // Loading the numbers does not prove that they fit together, so the private half is checked
  // against the public half, and the size against what the fixed 256-byte buffers expect.
  ossl::PkeyCtx check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1 || !is_rsa2048(key.get())) {
    return nullptr;
  }
  return key;
}

// Takes exactly 256 bytes: 00 01, 202 bytes of FF at 2 to 203, 00 at 204, the 19-byte prefix at
// 205 to 223 and a 32-byte digest at 224 to 255. The digest may have any value and is not looked
// at.
bool pkcs1_sha256_block(const uint8_t* b) {
  if (b[0] != 0x00 || b[1] != 0x01 || b[204] != 0x00) return false;
  for (size_t i = 2; i < 204; ++i) {
    if (b[i] != 0xFF) return false;
  }
  return memcmp(b + 205, kDigestInfo, sizeof kDigestInfo) == 0;
}

// The block already carries its padding, so the bare RSA operation is applied. The input must be
// below the modulus; the leading 00 that pkcs1_sha256_block() demands ensures that for a 2048-bit
// key.
bool rsa_private(EVP_PKEY* key, const uint8_t* block, uint8_t sig[256]) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 256;
  return ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
         EVP_PKEY_sign(ctx.get(), sig, &n, block, 256) == 1 && n == 256;
}

// Succeeds only for the uncompressed form, 04 followed by x and y of 32 bytes each. info() relies
// on those offsets when it swaps the two halves.
bool public_point(EVP_PKEY* ec, uint8_t out[65]) {
  size_t n = 0;
  return EVP_PKEY_get_octet_string_param(ec, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out, 65, &n) ==
             1 &&
         n == 65 && out[0] == 0x04;
}

// Channel ids are little-endian here, so 0x01020304 is stored as 04 03 02 01, while the length
// field of the same header is big-endian.
void put_cid(uint8_t* p, uint32_t cid) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(cid >> (8 * i));
}

uint32_t get_cid(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift. Left as promoted ints, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::unique_ptr<SimKey> SimKey::create(const KeyConfig& config, std::string& error) {
  // The constructor is private, so std::make_unique cannot reach it. A key whose init() fails is
  // destroyed here and never seen by the caller.
  std::unique_ptr<SimKey> key(new SimKey(config));
  if (!key->init(error)) return nullptr;
  return key;
}

bool SimKey::init(std::string& error) {
  if (config_.key_pem.empty()) {
    // The bit count is read as a size_t from variable arguments, so it must be passed with exactly
    // that type; a plain 2048 would be an int.
    rsa_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    if (!rsa_) error = "cannot generate an RSA key";
  } else {
    rsa_ = load_private_key(config_.key_pem, error);
  }
  if (!rsa_) return false;
  if (!is_rsa2048(rsa_.get())) {
    error = config_.key_pem + ": not a 2048-bit RSA key";
    return false;
  }
  char curve[] = "P-256";
  ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  // The token id is a hash of the serial alone, so equal serials give equal ids from run to run,
  // while the P-256 key is new each time.
  const std::string id = "ravletsim token id " + config_.serial;
  if (!ec_ || !sha256(reinterpret_cast<const uint8_t*>(id.data()), id.size(), token_id_.data())) {
    error = "cannot make the key's P-256 key";
    return false;
  }
  touches_left_ = config_.touches;
  return true;
}

// Gives the first unplug fault in the list. The testbed counts transfers from 1, so the 0 returned
// without such a fault never matches.
int SimKey::unplug_at() const {
  for (const Fault& f : config_.faults) {
    if (f.what == Misbehaviour::kUnplug) return f.transfer;
  }
  return 0;
}

Bytes SimKey::modulus() const {
  BIGNUM* raw = nullptr;
  Bytes out(256);
  if (EVP_PKEY_get_bn_param(rsa_.get(), OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return {};
  ossl::SecureBignum n(raw);
  // Pads with zeros on the left to the full 256 bytes. An empty result means failure, and info()
  // checks the size for that reason.
  if (BN_bn2binpad(n.get(), out.data(), 256) != 256) return {};
  return out;
}

std::array<uint8_t, 16> SimKey::issue_token() {
  std::array<uint8_t, 16> token{};
  if (RAND_bytes(token.data(), 16) != 1) abort();  // a simulator without randomness is useless
  // Tokens are only ever added, so a later PIN entry does not invalidate the earlier ones and
  // sign() accepts them all.
  tokens_.push_back(token);
  return token;
}

Bytes SimKey::take_output() {
  if (outbox_.empty()) return {};
  Bytes b = std::move(outbox_.front());
  outbox_.pop_front();
  return b;
}

void SimKey::receive(const uint8_t* data, size_t len) {
  if (config_.bulk) {
    // Tested before any byte is read: an OUT transfer without a buffer arrives here as a null
    // pointer with length 0.
    if (len < 7) return;
    const size_t n = size_t{data[5]} << 8 | data[6];
    const uint32_t cid = get_cid(data);
    // One call must hold one whole frame. A length field of 00 05 therefore goes with 12 bytes in
    // all, and any other total is answered with a length error.
    if (n + 7 != len || n > kMaxPayload) return send_error(cid, kErrInvalidLen);
    handle_frame(Frame{cid, data[4], Bytes(data + 7, data + len)});
    return;
  }
  if (len < kReport) return;  // the interrupt endpoint takes whole reports only
  const uint32_t cid = get_cid(data);
  // The high bit of the fifth byte tells a command from a sequence number, and so a first report
  // from a continuation.
  if (data[4] & 0x80) {
    // A new request: whatever the host left unread of an old answer is dropped.
    outbox_.clear();
    const size_t n = size_t{data[5]} << 8 | data[6];
    if (n > kMaxPayload) {
      assembling_.reset();
      return send_error(cid, kErrInvalidLen);
    }
    // The rest of the report is padding when the request is short. A 100-byte request takes 57
    // bytes here and the last 43 from one continuation.
    assembling_ = Frame{cid, data[4], Bytes(data + 7, data + 7 + std::min(n, kInitData))};
    expected_ = n;
    next_seq_ = 0;
  } else {
    // A continuation must follow a first report, on the same channel and with the next number. Any
    // mismatch drops the request under way, and the host must start again with a first report. The
    // largest request needs 34 continuations, so the numbers end at 33 and never reach the high
    // bit.
    if (!assembling_ || cid != assembling_->cid || data[4] != next_seq_) {
      assembling_.reset();
      return send_error(cid, kErrInvalidSeq);
    }
    ++next_seq_;
    const size_t take = std::min(expected_ - assembling_->payload.size(), kContData);
    assembling_->payload.insert(assembling_->payload.end(), data + 5, data + 5 + take);
  }
  // Reached from both branches, so a request that fits in its first report, even an empty one, is
  // handled without waiting for a continuation.
  if (assembling_->payload.size() == expected_) {
    Frame request = std::move(*assembling_);
    assembling_.reset();
    handle_frame(request);
  }
}

std::optional<Fault> SimKey::take_fault(const std::string& command) {
  for (auto it = config_.faults.begin(); it != config_.faults.end(); ++it) {
    // Unplug faults are passed over and stay in the list, because unplug_at() looks them up again
    // on each transfer. A matching fault is removed, so it spoils one answer and the next one is
    // normal.
    if (it->what != Misbehaviour::kUnplug && it->command == command) {
      Fault f = *it;
      config_.faults.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

// Protocol errors go out without a fault, so a configured fault waits for a regular answer.
void SimKey::send_error(uint32_t cid, uint8_t code) { send(Frame{cid, kError, {code}}, {}); }

void SimKey::handle_frame(const Frame& request) {
  // While a channel holds the lock, all others are refused whatever they ask, so only the holder
  // can release it.
  if (lock_cid_ && *lock_cid_ != request.cid) {
    log_.push_back("busy");
    return send_error(request.cid, kErrBusy);
  }
  Frame answer{request.cid, request.cmd, {}};
  std::string name;
  std::optional<Fault> fault;
  switch (request.cmd) {
    case kWink:
      name = "wink";
      log_.push_back(name);
      fault = take_fault(name);
      break;
    case kLock: {
      name = "lock";
      if (request.payload.size() != 1) return send_error(request.cid, kErrInvalidLen);
      const uint8_t seconds = request.payload[0];
      log_.push_back("lock " + std::to_string(seconds));
      // Only zero or non-zero matters: the lock is not timed and stays until the same channel
      // sends 0.
      if (seconds) {
        lock_cid_ = request.cid;
      } else {
        lock_cid_.reset();
      }
      fault = take_fault(name);
      break;
    }
    case kMsg: {
      answer.payload = handle_apdu(request.payload, name);
      // Taken after the command has run, so a falsified answer still leaves the real effects
      // behind, such as a used PIN try or a new token.
      fault = take_fault(name);
      if (fault && fault->what == Misbehaviour::kShortAnswer) {
        const size_t keep = name == "info" ? 100 : name == "pin" ? 8 : name == "sign" ? 128 : 0;
        // Every APDU answer ends in a two-byte status word, so the subtraction cannot wrap. A
        // 258-byte signature answer keeps min(128, 256) bytes and gets 90 00 appended, 130 in all;
        // a bare error status keeps nothing and turns into 90 00.
        answer.payload.resize(std::min(keep, answer.payload.size() - 2));
        answer.payload = with_status(std::move(answer.payload), 0x9000);
      }
      if (fault && fault->what == Misbehaviour::kWrongSignature && answer.payload.size() > 2) {
        // The third byte from the end is the last data byte, just before the status word.
        answer.payload[answer.payload.size() - 3] ^= 0x01;
      }
      if (fault && fault->what == Misbehaviour::kStatus) {
        answer.payload.resize(answer.payload.size() - 2);
        answer.payload = with_status(std::move(answer.payload), fault->sw);
      }
      // Logged after the faults are applied, so the line shows the status the host receives, not
      // the one the command produced.
      char line[64];
      const size_t n = answer.payload.size();
      snprintf(line, sizeof line, "%s %02x%02x", name.c_str(), answer.payload[n - 2],
               answer.payload[n - 1]);
      log_.push_back(line);
      if (name == "register") register_answer_ = answer.payload;
      break;
    }
    default:
      log_.push_back("command " + std::to_string(request.cmd));
      return send_error(request.cid, kErrInvalidCmd);
  }
  // Message answers had their status replaced above. Wink and lock answers have no status word, so
  // here the two bytes become the payload itself.
  if (fault && fault->what == Misbehaviour::kStatus && request.cmd != kMsg) {
    answer.payload = status(fault->sw);
  }
  send(std::move(answer), fault);
}

void SimKey::send(Frame answer, const std::optional<Fault>& fault) {
  const Misbehaviour what = fault ? fault->what : Misbehaviour::kNone;
  if (what == Misbehaviour::kWrongChannel) answer.cid ^= 0x00010000;
  // Flips a bit below the high one, 83 becoming C3 for instance, so the packet still reads as the
  // start of an answer.
  if (what == Misbehaviour::kWrongCommand) answer.cmd ^= 0x40;
  const size_t declared =
      what == Misbehaviour::kOversizeLength ? kMaxPayload + 1 : answer.payload.size();
  // In HID mode an oversize answer is sent in full, so that a host that reads
  // on finds every report; a bulk frame carries what there is.
  if (!config_.bulk) answer.payload.resize(std::max(declared, answer.payload.size()));

  Bytes frame(7);
  put_cid(frame.data(), answer.cid);
  frame[4] = answer.cmd;
  frame[5] = static_cast<uint8_t>(declared >> 8);
  frame[6] = static_cast<uint8_t>(declared);
  frame.insert(frame.end(), answer.payload.begin(), answer.payload.end());
  if (config_.bulk) {
    // Frames of up to 17 bytes are cut to the bare header, which still declares the full length;
    // longer ones lose their last 10 bytes.
    if (what == Misbehaviour::kShortFrame) frame.resize(frame.size() > 17 ? frame.size() - 10 : 7);
    outbox_.push_back(std::move(frame));
    return;
  }
  Bytes report(frame.begin(), frame.begin() + std::min(frame.size(), kReport));
  // Reports have a fixed size, so a short answer is filled up with zeros; the declared length
  // tells the host where the data ends.
  report.resize(kReport);
  if (what == Misbehaviour::kShortReport) report.resize(kReport / 2);
  outbox_.push_back(std::move(report));
  uint8_t seq = what == Misbehaviour::kSequenceGap ? 1 : 0;
  const uint32_t cont_cid =
      what == Misbehaviour::kForeignContinuation ? answer.cid + 1 : answer.cid;
  // The first report took 64 frame bytes and each further one takes 59. A 258-byte payload makes a
  // frame of 265, so continuations start at 64, 123, 182 and 241, and the last carries 24 bytes.
  for (size_t at = kReport; at < frame.size(); at += kContData, ++seq) {
    Bytes cont(kReport);
    put_cid(cont.data(), cont_cid);
    cont[4] = seq;
    std::copy(frame.begin() + at, frame.begin() + std::min(frame.size(), at + kContData),
              cont.begin() + 5);
    outbox_.push_back(std::move(cont));
  }
}

// Sets name in steps, each more exact, so that even a refused request has something to log and to
// match a fault with.
Bytes SimKey::handle_apdu(const Bytes& apdu, std::string& name) {
  name = "apdu";
  if (apdu.size() < 4) return status(0x6700);
  const uint8_t ins = apdu[1], p1 = apdu[2];
  char hex[8];
  snprintf(hex, sizeof hex, "%02x", ins);
  name = "apdu " + std::string(hex);
  size_t offset = 4, lc = 0;
  if (apdu.size() > 4) {
    // A non-zero fifth byte is the data length itself. A zero one announces a two-byte length: the
    // 272 bytes of a sign request are written 00 01 10, with the data starting at offset 7.
    if (apdu[4] != 0) {
      lc = apdu[4];
      offset = 5;
    } else if (apdu.size() >= 7) {
      lc = size_t{apdu[5]} << 8 | apdu[6];
      offset = 7;
    } else {
      return status(0x6700);
    }
  }
  // Nothing may follow the data, so an APDU with an expected-length field at its end is refused
  // too.
  if (apdu.size() != offset + lc) return status(0x6700);
  const uint8_t* data = apdu.data() + offset;
  switch (ins) {
    case 0xA4:
      name = "select";
      // Assigned on every select, so choosing another applet also ends an earlier selection.
      selected_ = lc == sizeof kAppletId && memcmp(data, kAppletId, lc) == 0;
      return status(selected_ ? 0x9000 : 0x6A82);
    case 0x43:
      name = "info";
      if (!selected_) return status(0x6986);
      if (p1 != 0x66 || lc != 16) return status(0x6A86);
      return info();
    case 0x42:
      name = "pin";
      if (!selected_) return status(0x6986);
      return pin(data, lc);
    case 0x40:
      name = "sign";
      if (!selected_) return status(0x6986);
      if (p1 != 0x66) return status(0x6A86);
      return sign(data, lc);
    case 0x66:
      name = "keypart " + std::to_string(p1);
      if (!selected_) return status(0x6986);
      return key_part(p1, data, lc);
    case 0x01:
      name = "register";
      return reg(data, lc);
    default:
      return status(0x6D00);
  }
}

Bytes SimKey::info() {
  Bytes out;
  // Sized once: GCC 12 at -O3 misjudges the bounds of the inserts below otherwise.
  out.reserve(3 + 256 + 2 * 65 + token_id_.size() + 2);
  out.push_back(config_.format);
  // Format 3 has a one-byte head and others a three-byte one, so the whole answer is 421 or 423
  // bytes long and the later fields shift by two.
  if (config_.format != 3) out.insert(out.end(), {0x00, 0x00});
  const Bytes n = modulus();
  uint8_t point[65];
  if (n.size() != 256 || !public_point(ec_.get(), point)) return status(0x6F00);
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), point, point + 65);
  // 65 bytes the host does not read: here the point once more, its x and y swapped.
  out.push_back(0x04);
  out.insert(out.end(), point + 33, point + 65);
  out.insert(out.end(), point + 1, point + 33);
  out.insert(out.end(), token_id_.begin(), token_id_.end());
  return with_status(std::move(out), 0x9000);
}

Bytes SimKey::pin(const uint8_t* data, size_t len) {
  if (len != 65 + 16) return status(0x6700);
  // Comes before any decryption. With the count at 0 even the right PIN is refused, and nothing in
  // the class restores it from there.
  if (pin_tries_ == 0) return status(0x6983);
  // The first 16 bytes decrypt the host's PIN block and the last 16 encrypt the token sent back,
  // so each direction has its own key.
  uint8_t secret[32];
  Secret16 block;
  bool ok =
      shared_secret(ec_.get(), data, 65, secret) && aes_block(false, secret, data + 65, block.b);
  // A point or block that cannot be processed is not a wrong guess and costs no try.
  if (!ok) {
    OPENSSL_cleanse(secret, sizeof secret);
    return status(0x6A80);
  }
  uint8_t expected[32];
  const std::string& pin = config_.pin;
  // Six bytes are compared in either case: a six-character PIN as it stands, a PIN of any other
  // length through the start of its SHA-256. The last 10 bytes of the block are ignored.
  if (pin.size() == 6) {
    memcpy(expected, pin.data(), 6);
  } else {
    ok = sha256(reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), expected);
  }
  if (!ok || CRYPTO_memcmp(expected, block.b, 6) != 0) {
    OPENSSL_cleanse(secret, sizeof secret);
    --pin_tries_;
    // The low digit is the number of tries left: wrong PINs give 63C2, 63C1 and 63C0, and after
    // that 6983.
    return status(static_cast<uint16_t>(0x63C0 | pin_tries_));
  }
  pin_tries_ = kPinTries;
  std::array<uint8_t, 16> token = issue_token();
  Bytes out(16);
  ok = aes_block(true, secret + 16, token.data(), out.data());
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(token.data(), token.size());
  return ok ? with_status(std::move(out), 0x9000) : status(0x6F00);
}

Bytes SimKey::sign(const uint8_t* data, size_t len) {
  if (len != 16 + 256) return status(0x6700);
  const uint8_t* block = data + 16;
  // The request does not say which token it uses, so its tag is tried against every token issued
  // so far.
  const bool known = std::any_of(tokens_.begin(), tokens_.end(), [&](const auto& token) {
    uint8_t tag[16];
    return cmac_tag(token.data(), block, 256, tag) && CRYPTO_memcmp(tag, data, 16) == 0;
  });
  if (!known) return status(0x63CA);
  if (!pkcs1_sha256_block(block)) return status(0x6A80);
  // Counted only once tag and block are accepted, so a refused request uses up no touch. With
  // touches set to 2, the same request is answered 6985, 6985 and then with a signature, which
  // starts the count afresh.
  if (touches_left_ > 0) {
    --touches_left_;
    return status(0x6985);
  }
  Bytes sig(256);
  if (!rsa_private(rsa_.get(), block, sig.data())) return status(0x6F00);
  touches_left_ = config_.touches;
  return with_status(std::move(sig), 0x9000);
}

Bytes SimKey::key_part(uint8_t index, const uint8_t* data, size_t len) {
  if (index > 6) return status(0x6A86);
  if (len != kPartLength[index]) return status(0x6700);
  // Parts 0 to 5 may come in any order, and a repeated one replaces the earlier copy. Part 6
  // triggers the assembly, so it must be sent last.
  parts_[index].assign(data, data + len);
  if (index != 6) return status(0x9000);
  const bool complete =
      std::all_of(parts_.begin(), parts_.end(), [](const Bytes& p) { return !p.empty(); });
  ossl::Pkey key = complete ? key_from_parts(parts_) : nullptr;
  // Wiped whether or not the key was accepted, so a failed import has to send all seven parts
  // again. The cleansing comes before clear(), which would leave the bytes in memory.
  for (Bytes& p : parts_) {
    OPENSSL_cleanse(p.data(), p.size());
    p.clear();
  }
  if (!key) return status(0x6A80);
  // Replaced only after the new key has passed its checks; a rejected import leaves the old key
  // signing.
  rsa_ = std::move(key);
  return status(0x9000);
}

// A U2F-style registration answer: 05, a fresh public point, a key handle
// bound to the application parameter, and the device's signature over them.
Bytes SimKey::reg(const uint8_t* data, size_t len) {
  if (len != 64) return status(0x6700);
  char curve[] = "P-256";
  // Only its public point is used and the key is dropped on return, so every registration shows a
  // new point.
  ossl::Pkey user(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  uint8_t point[65], handle[32];
  // The handle hashes the second half of the request with the token id, so the same application
  // gets the same handle each time from one key.
  Bytes seed(data + 32, data + 64);
  seed.insert(seed.end(), token_id_.begin(), token_id_.end());
  if (!user || !public_point(user.get(), point) || !sha256(seed.data(), seed.size(), handle)) {
    return status(0x6F00);
  }
  Bytes out{0x05};
  out.insert(out.end(), point, point + 65);
  out.push_back(sizeof handle);
  out.insert(out.end(), handle, handle + sizeof handle);
  Bytes signed_data{0x00};
  signed_data.insert(signed_data.end(), data + 32, data + 64);
  // The halves of the request are signed in reverse order: the application parameter first, then
  // the challenge that came before it.
  signed_data.insert(signed_data.end(), data, data + 32);
  signed_data.insert(signed_data.end(), handle, handle + sizeof handle);
  signed_data.insert(signed_data.end(), point, point + 65);
  ossl::MdCtx md(EVP_MD_CTX_new());
  size_t n = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, ec_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, signed_data.data(), signed_data.size()) != 1) {
    return status(0x6F00);
  }
  Bytes sig(n);
  if (EVP_DigestSign(md.get(), sig.data(), &n, signed_data.data(), signed_data.size()) != 1) {
    return status(0x6F00);
  }
  // The first call gave only an upper bound. A DER-encoded ECDSA signature varies in length, so
  // the buffer is cut to what was written.
  sig.resize(n);
  out.insert(out.end(), sig.begin(), sig.end());
  return with_status(std::move(out), 0x9000);
}

}  // namespace ravletsim
