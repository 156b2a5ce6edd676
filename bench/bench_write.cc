// Throughput of the image writers on a full 512 KiB image, in bytes of output
// per second. Target for the Intel HEX writer: at least 400 MB of text per second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "imagelib/image/image.h"

namespace {

std::unique_ptr<Image> full_image() {
  auto img = std::make_unique<Image>();
  std::mt19937 gen(42);
  for (auto& b : img->mem) b = static_cast<uint8_t>(gen());
  img->base = 0;
  img->high = Image::kSize;
  img->ro_base = Image::kFlashBase;
  return img;
}

// Size of what write_hex puts out for img.
long hex_text_size(const Image& img) {
  const UniqueFile f(std::tmpfile());
  if (!f) return 0;
  img.write_hex(f.get());
  return std::ftell(f.get());
}

void BM_WriteHex(benchmark::State& state) {
  const auto img = full_image();
  const long text = hex_text_size(*img);
  const UniqueFile out(std::fopen("/dev/null", "w"));
  if (!out) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    img->write_hex(out.get());
    std::fflush(out.get());
  }
  state.SetBytesProcessed(state.iterations() * text);
}
BENCHMARK(BM_WriteHex)->Unit(benchmark::kMillisecond);

// The other formats through write(), file open and close included.
void BM_Write(benchmark::State& state) {
  const auto img = full_image();
  const auto format = static_cast<unsigned>(state.range(0));
  char path[] = "/tmp/bench_write_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot create a temp file");
    return;
  }
  close(fd);
  long size = 0;
  for (auto _ : state) {
    if (!img->write(path, format)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (const UniqueFile f{std::fopen(path, "r")}) {
    std::fseek(f.get(), 0, SEEK_END);
    size = std::ftell(f.get());
  }
  std::remove(path);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Write)->ArgName("format")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
