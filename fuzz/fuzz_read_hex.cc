// Feeds arbitrary bytes to read_hex, in both layouts, cuts every good load
// into frames, checks that a file the classic reader takes loads the same with
// type-04 and type-05 records allowed, and walks the bytes with the hex parsers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "flasher/frames.h"
#include "fuzz/fuzz_util.h"
#include "imagelib/image/image.h"

namespace {

using fuzz::check;

fuzz::InputFile input;
// A fresh image is copied over the working one for each load: cheaper than
// constructing 512 KiB anew.
const Image* fresh = nullptr;
Image* work = nullptr;
Image* linear = nullptr;

bool same_image(const Image& a, const Image& b) {
  return a.ok == b.ok && std::memcmp(a.mem, b.mem, Image::kSize) == 0 && a.low == b.low &&
         a.high == b.high && a.base == b.base && a.ro_base == b.ro_base && a.rx_base == b.rx_base &&
         a.ro_end == b.ro_end && a.rx_end == b.rx_end;
}

void load(bool signed_layout) {
  *work = *fresh;
  Image* img = work;
  const bool loaded = img->read_hex(input.path(), signed_layout);
  check(loaded == img->ok);
  if (!loaded) return;
  *linear = *fresh;
  check(linear->read_hex(input.path(), signed_layout, HexRecords::kLinear));
  check(same_image(*linear, *img));
  check(img->high % 2048 == 0 && img->high <= Image::kSize);
  check(img->low == Image::kSize || img->low < img->high);
  check(img->ro_end == Image::kFlashBase + static_cast<uint64_t>(img->high));
  const auto frames = build_frames(*img);
  for (size_t n = 0; n < frames.size(); ++n) {
    check((frames[n].seq & 0xFFFFFF) == n);
    check(frames[n].adr % 4 == 0 && frames[n].adr < 0x40000);
  }
  if (!frames.empty()) check(frames.back().seq & kLastFrame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader reports every fault of a hostile file; sent to the terminal
  // they would slow the run to a crawl. Only stdio's stderr is replaced:
  // the sanitizers still report on file descriptor 2.
  if (FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
  input.open("fuzz_read_hex");
  static const auto fresh_image = std::make_unique<Image>();
  static const auto work_image = std::make_unique<Image>();
  static const auto linear_image = std::make_unique<Image>();
  fresh = fresh_image.get();
  work = work_image.get();
  linear = linear_image.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input.set(data, size);
  load(true);
  load(false);

  const std::string text(reinterpret_cast<const char*>(data), size);
  *work = *fresh;
  Image* img = work;
  const char* cursor = text.c_str();
  while (*cursor != '\0') (size % 2 ? img->hex16(cursor) : img->hex8(cursor));
  return 0;
}
