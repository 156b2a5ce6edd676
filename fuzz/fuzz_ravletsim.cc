// The simulated ravlet's firmware over arbitrary host traffic: the first byte
// picks HID or bulk mode; then come 64-byte reports, or frames each preceded
// by a two-byte length. Whatever arrives, every answer is a whole report, or a
// frame of at most 2048 bytes whose length field tells its size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/ravletsim/simkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ravletsim::KeyConfig config;
  config.key_pem = FIXTURES_DIR "/ravlet/key_a.pem";
  config.bulk = data[0] & 1;
  config.format = data[0] & 2 ? 3 : 5;
  config.touches = data[0] >> 6;
  std::string error;
  auto key = ravletsim::SimKey::create(config, error);
  if (!key) abort();
  key->issue_token();
  size_t at = 1;
  while (at < size) {
    size_t n = 64;
    if (config.bulk) {
      if (size - at < 2) break;
      n = size_t{data[at]} << 8 | data[at + 1];
      at += 2;
    }
    n = std::min(n, size - at);
    key->receive(data + at, n);
    at += n;
    while (key->has_output()) {
      const ravletsim::Bytes out = key->take_output();
      if (!config.bulk && out.size() != 64) abort();
      if (config.bulk) {
        if (out.size() < 7 || out.size() > 2048) abort();
        if ((size_t{out[5]} << 8 | out[6]) + 7 != out.size()) abort();
      }
    }
  }
  return 0;
}
