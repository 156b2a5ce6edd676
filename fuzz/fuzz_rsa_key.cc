// Loads arbitrary bytes as an RSA key file and runs every operation that a
// loaded key offers without a security key: the numbers, each C printout,
// OAEP, the raw and the PKCS#1 signatures (moduli up to 4096 bits, so that
// a run stays short).

#include <openssl/bn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "imagelib/crypto/key_file.h"
#include "imagelib/crypto/passphrase.h"
#include "imagelib/crypto/publickey.h"

namespace {

using fuzz::check;

fuzz::InputFile input;
// Encrypted keys take this one: no terminal is ever asked.
Passphrase pass;
constexpr unsigned kMaxWords = 128;

void print_all(const PublicKey& key, const BIGNUM* value) {
  const unsigned w = key.nwords();
  for (int style = -1; style <= 6; ++style) {
    key.print_number("v", w, value, style);
    key.print_number("v", 0, value, style);
  }
  static const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  key.print_bytes("b", 2, bytes, sizeof bytes, 4);
  key.print_bytes("b", 2, bytes, 0, 5);
  for (int style = 0; style <= 5; ++style) key.print_modulus("m", style);
  key.print_rr("rr");
  key.print_n0inv256("n0inv256");
}

void use(PublicKey& key) {
  const unsigned w = key.nwords();
  std::vector<uint32_t> words(w + 1, 0xA5A5A5A5);
  key.modulus_words(words.data(), w);
  check(words[w] == 0xA5A5A5A5);
  const uint32_t n0inv = key.n0inv();
  // An odd modulus has the Montgomery constant; an even one none (0).
  if (w > 0 && (words[0] & 1)) check(static_cast<uint32_t>(n0inv * words[0]) == 0xFFFFFFFF);
  if (w > 0 && !(words[0] & 1)) check(n0inv == 0);
  key.public_exponent();

  BIGNUM* n = BN_new();
  check(n != nullptr);
  key.negative_inverse(256, n);
  print_all(key, n);
  BN_free(n);
  if (w > kMaxWords) return;

  std::vector<uint8_t> out(4 * w + 256);
  static const uint8_t msg[] = "a message for the key";
  const int ct = key.encrypt(msg, sizeof msg, out.data());
  check(ct == -1 || (ct > 0 && static_cast<size_t>(ct) <= out.size()));
  std::vector<uint8_t> plain(out.size());
  if (ct > 0) key.decrypt(out.data(), static_cast<unsigned>(ct), plain.data());

  BIGNUM* raw = nullptr;
  if (key.sign_raw(msg, sizeof msg, &raw) != 1) return;  // no private key: no signing below
  check(raw != nullptr);
  BN_free(raw);
  BIGNUM* caller = BN_new();
  BIGNUM* slot = caller;
  if (key.sign(msg, sizeof msg, &slot) == 1) {
    check(slot != caller && slot != nullptr);
    BN_free(slot);
  } else {
    check(slot == caller);
  }
  BN_free(caller);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed loads print a line and good ones print C source; only stdio's
  // streams are replaced, the sanitizers still report on descriptor 2.
  if (FILE* sink = std::fopen("/dev/null", "w")) stderr = stdout = sink;
  input.open("fuzz_rsa_key");
  static const char kPass[] = "fuzz";
  pass.set(reinterpret_cast<const uint8_t*>(kPass), sizeof kPass - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input.set(data, size);
  PublicKey key(load_pem_key_file(input.path(), &pass).key);
  if (!key.ok()) return 0;
  use(key);
  return 0;
}
