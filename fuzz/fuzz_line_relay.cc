// Feeds arbitrary device output, cut at arbitrary places, through the line
// relay of the several-device run, and the last line into a report: every
// line comes out whole and prefixed, none longer than the cut, nothing lost
// or added but the newline that ends the last line, and the report text
// stays valid JSON whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "flasher/line_relay.h"
#include "flasher/report.h"
#include "fuzz/fuzz_util.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses where the input is cut into reads.
  const size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
  const char* text = reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0);
  const size_t n = size > 0 ? size - 1 : 0;

  const std::string prefix = "/dev/ttyUSB0: ";
  LineRelay relay(prefix);
  std::string out;
  for (size_t at = 0; at < n; at += piece) relay.feed(text + at, std::min(piece, n - at), out);
  relay.finish(out);

  std::string rebuilt;
  size_t lines = 0;
  for (size_t at = 0; at < out.size();) {
    check(out.compare(at, prefix.size(), prefix) == 0);
    const size_t end = out.find('\n', at + prefix.size());
    check(end != std::string::npos);
    const size_t length = end - at - prefix.size();
    check(length <= LineRelay::kMaxLine);
    rebuilt.append(out, at + prefix.size(), length);
    // A line cut at the limit had no newline of its own.
    if (length < LineRelay::kMaxLine) rebuilt += '\n';
    at = end + 1;
    ++lines;
  }
  const std::string input(text, n);
  // The input ends with its newline, or the relay added one (or the input
  // ended exactly at a cut).
  check(rebuilt == input || rebuilt == input + "\n");
  check(lines == 0 || out.back() == '\n');

  DeviceRecord d;
  d.path = "/dev/ttyUSB0";
  d.result = Result::kAborted;
  d.last_diagnostic = relay.last_line();
  const Json parsed = Json::parse(json_text(device_json(d), -1), nullptr, false);
  check(!parsed.is_discarded());
  return 0;
}
