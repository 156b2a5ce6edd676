// Checks arbitrary bulk response frames as the exchange does.
//
// Input: bytes 0-4 the request's channel id and command, bytes 5-6 the
// caller's capacity (little-endian), then the frame as received.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "imagelib/ravlet/ravlet_frames.h"

using fuzz::check;
using ravlet::Refusal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7 || size - 7 > ravlet::kFrameMax) return 0;
  const uint8_t* request = data;
  const uint32_t capacity = data[5] | uint32_t{data[6]} << 8;
  // The received frame in a buffer of exactly its size, the response in one
  // of exactly the capacity: any read or write past them is caught.
  const std::vector<uint8_t> frame(data + 7, data + size);
  std::vector<uint8_t> resp(capacity);
  uint32_t resp_len = capacity;
  const Refusal r =
      ravlet::take_payload(request, frame.data(), frame.size(), resp.data(), &resp_len);
  if (r != Refusal::kNone) {
    check(resp_len == capacity);
    return 0;
  }
  const size_t n = ravlet::frame_payload_length(frame.data());
  check(frame.size() == n + 7 && resp_len == n && n <= capacity);
  check(memcmp(frame.data(), request, 5) == 0);
  check(n == 0 || memcmp(resp.data(), frame.data() + 7, n) == 0);
  return 0;
}
