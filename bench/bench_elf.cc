// Loading a ~256 KiB firmware ELF into a fresh image, in process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "imagelib/image/image.h"

namespace {

const std::string kFirmware = std::string(FIXTURES_DIR) + "/elf/big.elf";

void BM_LoadElf(benchmark::State& state) {
  for (auto _ : state) {
    auto img = std::make_unique<Image>();
    if (!img->load_elf(kFirmware) || !img->ok) {
      state.SkipWithError("cannot load the benchmark firmware");
      return;
    }
    benchmark::DoNotOptimize(img->mem);
  }
  state.SetBytesProcessed(state.iterations() * (256 << 10));
}
BENCHMARK(BM_LoadElf)->Unit(benchmark::kMicrosecond);

// The part of each iteration above that is the image itself: 512 KiB of 0xFF.
void BM_FreshImage(benchmark::State& state) {
  for (auto _ : state) {
    auto img = std::make_unique<Image>();
    benchmark::DoNotOptimize(img->mem);
  }
}
BENCHMARK(BM_FreshImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
