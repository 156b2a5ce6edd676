// Opens arbitrary blobs with a fixed recipient key, and seals arbitrary
// payloads with a fixed sender key to open them again.
//
// Input: byte 0 selects the mode (even: open as given, odd: seal then open),
// bytes 1-2 are clear_len (little-endian), the rest is the blob.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "imagelib/crypto/ecdh.h"

namespace {

using fuzz::check;

const ECDH* recipient = nullptr;
const ECDH* sender = nullptr;
uint8_t recipient_point[65];

void open_as_given(std::vector<uint8_t>& blob, size_t clear_len) {
  const std::vector<uint8_t> before = blob;
  const int n = recipient->in_place_decrypt(blob.data(), blob.size(), clear_len);
  if (n == -2) {
    check(blob.size() < 101 || clear_len > blob.size() - 97);
  } else if (n >= 0) {
    check(static_cast<size_t>(n) == blob.size() - 97);
  } else {
    check(n == -1);
  }
  if (n < 0) check(blob == before);
}

void seal_then_open(std::vector<uint8_t>& blob, size_t clear_len) {
  if (blob.size() >= 65) memcpy(blob.data(), recipient_point, 65);
  const std::vector<uint8_t> plain = blob;
  const int sealed = sender->in_place_encrypt(blob.data(), blob.size(), clear_len);
  const int opened = recipient->in_place_decrypt(blob.data(), blob.size(), clear_len);
  if (sealed == -2) {
    check(opened == -2 && blob == plain);
    return;
  }
  check(sealed == static_cast<int>(blob.size()));
  check(opened == static_cast<int>(blob.size() - 97));
  check(memcmp(blob.data() + 65, plain.data() + 65, blob.size() - 97) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refused blob prints a line; only stdio's stderr is replaced, the
  // sanitizers still report on file descriptor 2.
  if (FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
  static const ECDH r(FIXTURES_DIR "/keys/p256_a.pem");
  static const ECDH s(FIXTURES_DIR "/keys/p256_b.pem");
  check(r.ok() && s.ok() && r.export_public_key(recipient_point) == 65);
  recipient = &r;
  sender = &s;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool seal = data[0] & 1;
  const size_t clear_len = data[1] | size_t{data[2]} << 8;
  std::vector<uint8_t> blob(data + 3, data + size);
  if (seal) {
    seal_then_open(blob, clear_len);
  } else {
    open_as_given(blob, clear_len);
  }
  return 0;
}
