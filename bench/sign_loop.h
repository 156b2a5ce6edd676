#pragma once

// A full 512 KiB image for the benchmarks: random bytes (or erased flash),
// its bounds the whole buffer; and sign_rsa of it as the loop of a benchmark.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

#include "imagelib/crypto/publickey.h"
#include "imagelib/image/image.h"

namespace bench {

inline std::unique_ptr<Image> full_image(bool erased) {
  auto img = std::make_unique<Image>();
  std::mt19937 gen(42);
  if (!erased) {
    for (auto& b : img->mem) b = static_cast<uint8_t>(gen());
  }
  img->base = 0;
  img->high = Image::kSize;
  img->ro_base = img->rx_base = Image::kFlashBase;
  img->ro_end = img->rx_end = Image::kFlashBase + Image::kSize;
  return img;
}

// sign_rsa of a full random image with key, once per iteration.
inline void sign_rsa_loop(benchmark::State& state, PublicKey& key) {
  const auto img = full_image(false);
  SignedHeader templ{};
  uint8_t fuses[512] = {}, info[512] = {};
  for (auto _ : state) {
    if (!img->sign_rsa(key, templ, fuses, info, "")) {
      state.SkipWithError("sign_rsa failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * Image::kSize);
}

}  // namespace bench
