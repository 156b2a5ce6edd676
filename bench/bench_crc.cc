// Throughput of CRC32 over a full 512 KiB image: one update over the buffer
// (zlib's sliced tables) against the one-byte update fed every byte (the table
// loop). The buffer update should run at memory speed, several GB/s.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "imagelib/crypto/crc32.h"

namespace {

std::vector<uint8_t> image_bytes() {
  std::vector<uint8_t> bytes(512 * 1024);
  std::mt19937 gen(42);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

void BM_Crc32Buffer(benchmark::State& state) {
  const std::vector<uint8_t> bytes = image_bytes();
  for (auto _ : state) {
    CRC32 crc;
    crc.init();
    crc.update(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(crc.result());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc32Buffer)->Unit(benchmark::kMicrosecond);

void BM_Crc32EachByte(benchmark::State& state) {
  const std::vector<uint8_t> bytes = image_bytes();
  for (auto _ : state) {
    CRC32 crc;
    crc.init();
    for (const uint8_t b : bytes) crc.update(b);
    benchmark::DoNotOptimize(crc.result());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc32EachByte)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
