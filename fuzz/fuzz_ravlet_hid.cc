// Reassembles arbitrary HID reports into a response frame and checks it as
// the exchange does.
//
// Input: bytes 0-4 the request's channel id and command, byte 5 the
// caller's capacity (times 8), then the reports, 64 bytes each.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "imagelib/ravlet/ravlet_frames.h"
#include "imagelib/sys/endian.h"

using fuzz::check;
using ravlet::kReportSize;
using ravlet::Refusal;
using ravlet::ReportAssembler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t* request = data;
  const uint32_t capacity = uint32_t{data[5]} * 8;
  ReportAssembler assembler(load_le32(request));
  ReportAssembler::Step step = ReportAssembler::Step::kMore;
  size_t used = 0;
  for (size_t at = 6; at + kReportSize <= size && step == ReportAssembler::Step::kMore;
       at += kReportSize) {
    // Each report in a buffer of its own size, so that a read past it is caught.
    const std::vector<uint8_t> report(data + at, data + at + kReportSize);
    step = assembler.add(report.data());
    ++used;
    check(assembler.length() <= ravlet::kFrameMax);
  }
  if (step != ReportAssembler::Step::kDone) {
    check(step == ReportAssembler::Step::kMore || assembler.refusal() != Refusal::kNone);
    return 0;
  }
  const uint8_t* frame = assembler.frame();
  const size_t n = ravlet::frame_payload_length(frame);
  check(assembler.length() == n + 7 && n <= ravlet::kPayloadMax);
  check(used == ravlet::report_count(n + 7));
  std::vector<uint8_t> resp(capacity);
  uint32_t resp_len = capacity;
  const Refusal r =
      ravlet::take_payload(request, frame, assembler.length(), resp.data(), &resp_len);
  check(r != Refusal::kShort && r != Refusal::kLong && r != Refusal::kEmpty);
  if (r == Refusal::kNone) {
    check(resp_len == n && n <= capacity);
    check(memcmp(frame, request, 5) == 0);
    check(n == 0 || memcmp(resp.data(), frame + 7, n) == 0);
  } else {
    check(resp_len == capacity);
  }
  return 0;
}
