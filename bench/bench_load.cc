// Loading a full-size Intel HEX image and cutting it into frames.
// Target for read_hex: at least 500 MB of HEX text per second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "flasher/frames.h"
#include "imagelib/image/image.h"

namespace {

constexpr int32_t kStart = 0x4000;  // flash address 0x44000
constexpr int32_t kEnd = 0x80000;   // 496 KiB of data up to the end of the window

// Appends one Intel HEX record: colon, byte count, 16-bit offset, type, data and checksum, all in
// upper-case hex. The offset must fit in four digits, so callers pass it modulo 64 KiB.
void append_record(std::string& out, int type, int offset, const uint8_t* data, int n) {
  char buf[16];
  unsigned sum = n + (offset >> 8) + (offset & 0xFF) + type;
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", n, offset, type);
  out += buf;
  for (int k = 0; k < n; ++k) {
    std::snprintf(buf, sizeof buf, "%02X", data[k]);
    out += buf;
    sum += data[k];
  }
  // The checksum makes all the record's bytes add up to 0 modulo 256. For the first segment
  // record, 02+00+00+02+40+00 is 0x44, so it is BC. The outer mask turns 0x100 into 00 when the
  // sum's low byte is zero.
  std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  out += buf;
}

// The text objcopy would write for the image: 16-byte records, a segment
// record at each 64 KiB.
std::string firmware_text() {
  std::string text;
  uint32_t state = 1;
  for (int32_t index = kStart; index < kEnd; index += 16) {
    // kStart is not on a 64 KiB boundary, so it needs a segment record of its own; without it the
    // first data would have no base address.
    if (index == kStart || index % 0x10000 == 0) {
      // A segment counts 16-byte units: index 0x10000 gives 0x5000, which is address 0x50000.
      const int s = 0x4000 + index / 0x10000 * 0x1000;
      const uint8_t seg[] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
      append_record(text, 2, 0, seg, 2);
    }
    uint8_t data[16];
    // Unsigned wrap-around and a fixed seed give the same bytes on every run.
    for (auto& b : data) b = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
    append_record(text, 0, index % 0x10000, data, 16);
  }
  text += ":00000001FF\n";
  return text;
}

// Owns the temporary file and unlinks it when destroyed, hence no copies: a second owner would
// remove the path under the first.
class HexFile {
 public:
  HexFile() : text_size_(0) {
    std::string templ = (std::filesystem::temp_directory_path() / "bench_load_XXXXXX").string();
    const int fd = mkstemp(templ.data());
    if (fd < 0) std::abort();
    path_ = templ;
    const std::string text = firmware_text();
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    close(fd);
    text_size_ = text.size();
  }
  ~HexFile() { unlink(path_.c_str()); }
  HexFile(const HexFile&) = delete;
  HexFile& operator=(const HexFile&) = delete;

  const std::string& path() const { return path_; }
  size_t text_size() const { return text_size_; }

 private:
  std::string path_;
  size_t text_size_;
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops.
const HexFile& hex_file() {
  static const HexFile file;
  return file;
}

void BM_ReadHex(benchmark::State& state) {
  const HexFile& file = hex_file();
  auto img = std::make_unique<Image>();  // reloading the same file leaves the same image
  for (auto _ : state) {
    if (!img->read_hex(file.path(), true)) {
      state.SkipWithError("read_hex failed");
      break;
    }
    benchmark::DoNotOptimize(img->mem);
  }
  // The rate counts HEX text, about 1.4 MB per pass (44 characters for every 16 data bytes), not
  // image bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.text_size()));
  state.counters["text_bytes"] = static_cast<double>(file.text_size());
}
BENCHMARK(BM_ReadHex)->Unit(benchmark::kMillisecond);

// Parses the file once, untimed; each iteration then builds and frees the whole frame list.
void BM_BuildFrames(benchmark::State& state) {
  auto img = std::make_unique<Image>();
  if (!img->read_hex(hex_file().path(), true)) {
    state.SkipWithError("read_hex failed");
    return;
  }
  size_t frames = 0;
  for (auto _ : state) {
    const auto list = build_frames(*img);
    frames = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * kFrameSize));
}
BENCHMARK(BM_BuildFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
