// Loads arbitrary bytes as a PEM key file with both EC key classes, and uses
// every key that loads: export, printout, signing, verifying, agreement.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "imagelib/crypto/ecdh.h"
#include "imagelib/crypto/ecdsa.h"

namespace {

using fuzz::check;

fuzz::InputFile input;
uint8_t peer_point[65];

// The point the ECDSA view of the file exports (all zero when none).
uint8_t ecdsa_point[65];

void use_ecdsa() {
  memset(ecdsa_point, 0, sizeof ecdsa_point);
  ECDSA key(input.path());
  if (!key.ok()) return;
  const size_t n = key.export_public_key(ecdsa_point);
  check(n == 65 || n == 0);
  if (n == 65) check(ecdsa_point[0] == 0x04);
  // Never aborts, whatever the file holds (the point at infinity included).
  key.print_public_key();
  static const uint8_t msg[] = "message";
  key.sign_init();
  key.sign_update(msg, sizeof msg);
  p256_int r, s;
  key.sign(r.a, s.a);
  // The file's point need not belong to its scalar, so either result is fine.
  key.verify_init();
  key.verify_update(msg, sizeof msg);
  key.verify(r, s);
}

void use_ecdh() {
  ECDH key(input.path());
  if (!key.ok()) return;
  uint8_t point[65], secret[32];
  const size_t n = key.export_public_key(point);
  check(n == 65 || n == 0);
  // Both key classes read the same point from the same file.
  check(memcmp(point, ecdsa_point, sizeof point) == 0);
  key.compute_shared_secret(peer_point, secret);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed loads print a line and good ones print C source; only stdio's
  // streams are replaced, the sanitizers still report on descriptor 2.
  if (FILE* sink = std::fopen("/dev/null", "w")) stderr = stdout = sink;
  input.open("fuzz_pem_key");
  const ECDH peer(FIXTURES_DIR "/keys/p256_b_pub.pem");
  check(peer.export_public_key(peer_point) == 65);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An encrypted key asks for its pass-phrase on the terminal.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find("ENCRYPTED") != std::string_view::npos) return 0;
  input.set(data, size);
  use_ecdsa();
  use_ecdh();
  return 0;
}
