// Parses arbitrary answers to the info command: the fields found must lie
// inside the answer, where its format byte puts them.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "imagelib/ravlet/ravlet_frames.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> answer(data, data + size);
  // The answer comes with its status word; the data is what precedes it.
  const int sw = ravlet::status_word(answer.data(), answer.size());
  if (sw < 0) return 0;
  const uint8_t* begin = answer.data();
  const size_t len = answer.size() - 2;
  ravlet::InfoAnswer info{};
  if (!ravlet::parse_info(begin, len, &info)) {
    check(len < 419 || (begin[0] != 3 && len < 421));
    return 0;
  }
  const size_t k = begin[0] == 3 ? 0 : 2;
  check(info.modulus == begin + 1 + k && info.point == begin + 257 + k);
  check(info.token_id == begin + 387 + k && info.token_id + 32 <= begin + len);
  // What the conversation reads of it.
  volatile uint8_t sink = 0;
  for (int i = 0; i < 256; ++i) sink = sink ^ info.modulus[i];
  for (int i = 0; i < 65; ++i) sink = sink ^ info.point[i];
  for (int i = 0; i < 32; ++i) sink = sink ^ info.token_id[i];
  return 0;
}
