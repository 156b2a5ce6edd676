// The conversations with a ravlet: signing a block, storing a private key,
// reading the registration digest.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "imagelib/crypto/aes.h"
#include "imagelib/crypto/ecdh.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/secret.h"
#include "imagelib/ravlet/ravlet.h"
#include "imagelib/ravlet/ravlet_frames.h"
#include "imagelib/ravlet/ravlet_io.h"
#include "imagelib/ravlet/ravlet_pin.h"
#include "imagelib/ravlet/ravlet_token.h"
#include "imagelib/sys/verbose.h"

using ravlet::Bytes;

namespace {

constexpr uint32_t kAnswerCapacity = 2048;
constexpr uint32_t kKeyPartCapacity = 1024;
constexpr useconds_t kTouchPause = 200 * 1000;

// One command's answer: response data followed by SW12.
struct Answer {
  uint8_t bytes[kAnswerCapacity];
  uint32_t len = 0;

  // ravlet_apdu; 0, or -1 on a failed exchange.
  int send(libusb_device_handle* handle, bool hid, const Bytes& apdu,
           uint32_t capacity = kAnswerCapacity) {
    len = capacity;
    return ravlet::send_apdu(handle, hid, apdu, bytes, &len);
  }
  // The status word, or -1 for fewer than two bytes.
  int sw() const { return ravlet::status_word(bytes, len); }
  // The response data (without SW12); only meaningful when sw() >= 0.
  size_t data_len() const { return len - 2; }
};

// What a step of the signing conversation leads to. kAgain goes back to the
// info command: after a wrong PIN or a refused token.
enum class Next { kOn, kAgain, kRefused, kFailed };

int result_of(Next n) { return n == Next::kFailed ? -1 : 0; }

// What the signing conversation takes from the info answer.
struct DeviceInfo {
  uint8_t modulus[256];
  uint8_t point[65];
  uint8_t token_id[32];
};

// The minimal big-endian modulus of an RSA key of 256 bytes, or false.
bool rsa_modulus(const EVP_PKEY* key, uint8_t out[256]) {
  if (!key || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_size(key) != 256) return false;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return false;
  const ossl::SecureBignum n(raw);
  return BN_num_bytes(n.get()) == 256 && BN_bn2binpad(n.get(), out, 256) == 256;
}

// Whether sig is key's signature of block: the RSA public operation on it
// gives the whole block back. A device may answer 90 00 with bytes that are
// no signature; those must not reach an image as if they were one.
bool signs_block(const EVP_PKEY* key, const uint8_t sig[256], const uint8_t block[256]) {
  // The context only takes a reference; the key is not changed.
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  uint8_t recovered[256] = {};
  size_t n = sizeof recovered;
  return ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
         EVP_PKEY_verify_recover(ctx.get(), recovered, &n, sig, 256) == 1 && n == 256 &&
         memcmp(recovered, block, sizeof recovered) == 0;
}

// The SHA-256 digest in md, finished.
bool finish_sha256(EVP_MD_CTX* md, uint8_t digest[32]) {
  const EVP_MD* type = EVP_MD_CTX_get0_md(md);
  if (!type || !EVP_MD_is_a(type, "SHA256")) return false;
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(md, out, &n) != 1 || n != 32) return false;
  memcpy(digest, out, 32);
  return true;
}

// The signing conversation with one claimed device, from wink to sign; the
// caller gives the lock back.
class Signing {
 public:
  Signing(libusb_device_handle* handle, bool hid, const uint8_t block[256], const EVP_PKEY* key)
      : handle_(handle), hid_(hid), block_(block), key_(key) {}

  int run(uint8_t* sig, uint32_t* sig_len) {
    ravlet::wink(handle_, hid_);
    if (ravlet::lock(handle_, hid_, 100) != 0) return -1;
    if (Next n = select(); n != Next::kOn) return result_of(n);
    // Once the device has refused a token, the PIN is asked for, also when
    // the token file could not be deleted: reading it again would loop.
    bool token_refused = false;
    for (;;) {
      DeviceInfo info;
      if (Next n = read_info(&info); n != Next::kOn) return result_of(n);
      if (!holds_key(info)) return 0;
      const std::string path = token_path(info.token_id);
      Secret<16> token;
      if (token_refused || !cached_token(path, token.bytes)) {
        const Next n = enter_pin(info, token.bytes);
        if (n == Next::kAgain) continue;
        if (n != Next::kOn) return result_of(n);
        keep_token(path, token.bytes);
      }
      const Next n = sign_with(token.bytes, sig, sig_len);
      if (n == Next::kAgain) {
        forget_token(path);
        token_refused = true;
        continue;
      }
      return n == Next::kOn ? 1 : result_of(n);
    }
  }

 private:
  Next select() {
    Answer a;
    if (a.send(handle_, hid_, ravlet::select_apdu()) != 0) return Next::kFailed;
    return a.sw() == ravlet::kSwOk ? Next::kOn : Next::kRefused;
  }

  Next read_info(DeviceInfo* info) {
    Answer a;
    if (a.send(handle_, hid_, ravlet::info_apdu()) != 0) return Next::kFailed;
    ravlet::InfoAnswer fields;
    if (a.sw() != ravlet::kSwOk || !ravlet::parse_info(a.bytes, a.data_len(), &fields)) {
      return Next::kRefused;
    }
    memcpy(info->modulus, fields.modulus, sizeof info->modulus);
    memcpy(info->point, fields.point, sizeof info->point);
    memcpy(info->token_id, fields.token_id, sizeof info->token_id);
    return Next::kOn;
  }

  bool holds_key(const DeviceInfo& info) const {
    uint8_t modulus[256];
    if (!rsa_modulus(key_, modulus)) return false;
    if (memcmp(modulus, info.modulus, sizeof modulus) != 0) {
      if (verbose) {
        fprintf(stderr, "pubkey mis-match, at device handle: %p", static_cast<void*>(handle_));
      }
      return false;
    }
    return true;
  }

  static bool cached_token(const std::string& path, uint8_t token[16]) {
    const int n = ravlet::read_token(path, token);
    if (n >= 0 && verbose) fprintf(stderr, "read %d from %s\n", n, path.c_str());
    return n == 16;
  }

  static void keep_token(const std::string& path, const uint8_t token[16]) {
    const int n = ravlet::write_token(path, token);
    if (n >= 0 && verbose) fprintf(stderr, "wrote %d to %s\n", n, path.c_str());
  }

  static void forget_token(const std::string& path) {
    if (verbose) fprintf(stderr, "forgetting token %s\n", path.c_str());
    unlink(path.c_str());
  }

  // The PIN goes out encrypted under the first half of the shared secret; the
  // token comes back encrypted under the second half.
  Next enter_pin(const DeviceInfo& info, uint8_t token[16]) {
    Secret<32> shared;
    ecdh_.compute_shared_secret(info.point, shared.bytes);
    uint8_t own_point[65];
    // A point that is not on the curve leaves zeros: the PIN is not sent under them.
    if (ravlet::all_zero(shared.bytes, 32) || ecdh_.export_public_key(own_point) != 65) {
      return Next::kRefused;
    }
    Secret<16> block;
    ravlet::pin_filler(static_cast<unsigned>(time(nullptr)), block.bytes);
    Secret<ravlet::kPinMax> pin;
    size_t pin_len = 0;
    const ravlet::PinRead got = ravlet::read_pin("Ravlet PIN: ", pin.bytes, &pin_len);
    if (got != ravlet::PinRead::kRead) {
      fprintf(stderr, "%s\n", ravlet::pin_failure_text(got));
      return Next::kRefused;
    }
    if (!ravlet::put_pin(reinterpret_cast<const char*>(pin.bytes), pin_len, block.bytes)) {
      return Next::kRefused;
    }
    uint8_t encrypted[16];
    aes_.set_key(shared.bytes);
    aes_.encrypt_block(block.bytes, encrypted);
    if (ravlet::all_zero(encrypted, 16)) return Next::kRefused;
    const Bytes apdu = ravlet::pin_apdu(own_point, encrypted);
    dump_hex("req", apdu.data(), 70);
    dump_hex("req", apdu.data(), static_cast<int>(apdu.size()));

    Answer a;
    if (a.send(handle_, hid_, apdu) != 0) return Next::kFailed;
    const int sw = a.sw();
    if (ravlet::is_wrong_pin(sw)) return Next::kAgain;
    if (sw != ravlet::kSwOk || a.data_len() < 16) return Next::kRefused;
    aes_.set_key(shared.bytes + 16);
    aes_.decrypt_block(a.bytes, token);
    return ravlet::all_zero(token, 16) ? Next::kRefused : Next::kOn;
  }

  // The sign command, repeated while the device waits for a touch. kAgain:
  // the token was refused.
  Next sign_with(const uint8_t token[16], uint8_t* sig, uint32_t* sig_len) {
    uint8_t tag[16];
    aes_.set_key(token);
    aes_.cmac_sha256(block_, 256, tag);
    if (ravlet::all_zero(tag, 16)) return Next::kRefused;
    const Bytes apdu = ravlet::sign_apdu(tag, block_);
    for (;;) {
      Answer a;
      if (a.send(handle_, hid_, apdu) != 0) return Next::kFailed;
      const int sw = a.sw();
      if (sw == ravlet::kSwTouch) {
        ravlet::wink(handle_, hid_);
        fprintf(stderr, "touch..");
        fflush(stderr);
        usleep(kTouchPause);
        continue;
      }
      if (sw == ravlet::kSwTokenRefused) return Next::kAgain;
      if (sw != ravlet::kSwOk || a.data_len() < 256) return Next::kRefused;
      if (!signs_block(key_, a.bytes, block_)) {
        if (verbose) fprintf(stderr, "ravlet signature does not verify\n");
        return Next::kRefused;
      }
      memcpy(sig, a.bytes, 256);
      *sig_len = 256;
      return Next::kOn;
    }
  }

  libusb_device_handle* handle_;
  bool hid_;
  const uint8_t* block_;
  const EVP_PKEY* key_;
  ECDH ecdh_;
  AES128 aes_;
};

// The parts of a private RSA key in the order they are stored, with their lengths.
struct KeyPart {
  const char* name;
  int len;
};
constexpr std::array<KeyPart, 7> kKeyParts = {{
    {OSSL_PKEY_PARAM_RSA_FACTOR1, 128},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, 128},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, 128},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, 128},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128},
    {OSSL_PKEY_PARAM_RSA_N, 256},
    {OSSL_PKEY_PARAM_RSA_E, 1},
}};

// A key's parts, null where the key has none (no private part, not RSA).
std::array<ossl::SecureBignum, 7> key_parts(const EVP_PKEY* rsa) {
  std::array<ossl::SecureBignum, 7> parts;
  if (!rsa) return parts;
  for (size_t i = 0; i < kKeyParts.size(); ++i) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(rsa, kKeyParts[i].name, &raw) == 1) parts[i].reset(raw);
  }
  return parts;
}

}  // namespace

int Ravlet::sign(EVP_MD_CTX* md, uint8_t* sig, uint32_t* sig_len, const EVP_PKEY* key) {
  uint8_t digest[32];
  if (!md || !sig || !sig_len || !finish_sha256(md, digest)) {
    if (verbose) fprintf(stderr, "ravlet sign: no SHA-256 digest\n");
    return -1;
  }
  return sign_digest(digest, sig, sig_len, key);
}

int Ravlet::sign_digest(const uint8_t digest[32], uint8_t* sig, uint32_t* sig_len,
                        const EVP_PKEY* key) {
  if (!digest || !sig || !sig_len) return -1;
  uint8_t block[256];
  ravlet::pkcs1_block(digest, block);
  const bool signed_ =
      for_each_ravlet([&] { return sign_on_device(block, sig, sig_len, key) == 1; });
  return signed_ ? 1 : -1;
}

int Ravlet::sign_on_device(const uint8_t block[256], uint8_t* sig, uint32_t* sig_len,
                           const EVP_PKEY* key) {
  if (!dev_handle_ || !block || !sig || !sig_len) return -1;
  int result;
  {
    Signing conversation(dev_handle_, detached_, block, key);
    result = conversation.run(sig, sig_len);
  }
  ravlet::lock(dev_handle_, detached_, 0);
  return result;
}

int Ravlet::store_key(const EVP_PKEY* rsa) {
  const std::array<ossl::SecureBignum, 7> parts = key_parts(rsa);
  if (!dev_handle_ && open() != 1) return 1;
  int result = 0;
  if (ravlet::lock(dev_handle_, detached_, 100) != 0) {
    result = -1;
  } else {
    Answer a;
    if (a.send(dev_handle_, detached_, ravlet::select_apdu()) != 0) {
      result = -1;
    } else if (a.sw() != ravlet::kSwOk) {
      result = 1;
    } else {
      for (size_t i = 0; i < parts.size() && result == 0; ++i) {
        if (!parts[i] ||
            write_key_part(static_cast<int>(i), parts[i].get(), kKeyParts[i].len) != 0) {
          result = 1;
        }
      }
    }
  }
  ravlet::lock(dev_handle_, detached_, 0);
  return result;
}

int Ravlet::write_key_part(int index, const BIGNUM* value, int len) {
  constexpr int kPartMax = static_cast<int>(ravlet::kPayloadMax) - 7;
  if (!dev_handle_ || !value || index < 0 || index > 0xFF || len < 0 || len > kPartMax ||
      BN_is_negative(value) || BN_num_bytes(value) != len) {
    return -1;
  }
  Secret<kPartMax> part;
  if (BN_bn2binpad(value, part.bytes, len) != len) return -1;
  Bytes apdu =
      ravlet::key_part_apdu(static_cast<uint8_t>(index), part.bytes, static_cast<uint16_t>(len));
  uint8_t resp[kKeyPartCapacity];
  uint32_t resp_len = sizeof resp;
  const int rc = ravlet::send_secret_apdu(dev_handle_, detached_, apdu, resp, &resp_len);
  OPENSSL_cleanse(apdu.data(), apdu.size());
  if (rc != 0) return -1;
  return ravlet::status_word(resp, resp_len) == ravlet::kSwOk ? 0 : 1;
}

int Ravlet::register_digest(uint8_t out[32]) {
  if (!out) return 1;
  if (!dev_handle_ && open() != 1) return 1;
  ravlet::wink(dev_handle_, detached_);
  Answer a;
  if (a.send(dev_handle_, detached_, ravlet::register_apdu()) != 0) return -1;
  if (a.sw() != ravlet::kSwOk) return 1;
  if (EVP_Digest(a.bytes, a.len, out, nullptr, EVP_sha256(), nullptr) != 1) {
    OPENSSL_cleanse(out, 32);
    return -1;
  }
  return 0;
}
