// Image signing and blob search on a full 512 KiB image. Prints two figures:
// sign_rsa with a 3072-bit key against OpenSSL hashing the same bytes plus
// one RSA-3072 signature (target: at most 1.1 x), and find_blob throughput
// over the whole image (target: at least 1 GB/s).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/sign_loop.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/image/image.h"

namespace {

const char kKey[] = FIXTURES_DIR "/keys/rsa3072.pem";

using bench::full_image;

void BM_SignRsa3072(benchmark::State& state) {
  PublicKey key(kKey);
  bench::sign_rsa_loop(state, key);
}
BENCHMARK(BM_SignRsa3072)->Unit(benchmark::kMillisecond);

// What sign_rsa cannot avoid: SHA-256 of the image bytes from header byte 392
// on, and one PKCS#1 v1.5 SHA-256 signature with the same key.
void BM_Sha256AndOneSignature(benchmark::State& state) {
  const auto img = full_image(false);
  ossl::Bio bio(BIO_new_file(kKey, "r"));
  ossl::Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) {
    state.SkipWithError("cannot read the key");
    return;
  }
  std::vector<uint8_t> sig(static_cast<size_t>(EVP_PKEY_get_size(pkey.get())));
  for (auto _ : state) {
    uint8_t digest[32];
    size_t sig_len = sig.size();
    ossl::MdCtx md(EVP_MD_CTX_new());
    if (EVP_Digest(img->mem + 392, Image::kSize - 392, digest, nullptr, EVP_sha256(), nullptr) !=
            1 ||
        !md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &sig_len, digest, sizeof digest) != 1) {
      state.SkipWithError("OpenSSL failed");
      break;
    }
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetBytesProcessed(state.iterations() * Image::kSize);
}
BENCHMARK(BM_Sha256AndOneSignature)->Unit(benchmark::kMillisecond);

// A random 64-byte blob at the very end, so that the whole image is scanned:
// in random bytes, and in an erased image (all 0xFF).
void BM_FindBlob(benchmark::State& state) {
  const bool erased = state.range(0) != 0;
  const auto img = full_image(erased);
  std::string blob(64, '\0');
  std::mt19937 gen(7);
  for (char& c : blob) c = static_cast<char>(gen());
  const uint64_t at = img->ro_end - blob.size();
  std::copy(blob.begin(), blob.end(), img->flash_ptr(at));
  for (auto _ : state) {
    if (img->find_blob(img->rx_base, blob) != at) {
      state.SkipWithError("blob not found");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * Image::kSize);
}
BENCHMARK(BM_FindBlob)->ArgName("erased")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void print_figures(const bench::FigureReporter& r) {
  const auto sign = r.seconds("BM_SignRsa3072");
  const auto base = r.seconds("BM_Sha256AndOneSignature");
  if (sign && base) {
    std::printf(
        "sign_rsa / (SHA-256 of the image + one RSA-3072 signature): %.3f x "
        "(target <= 1.10)\n",
        *sign / *base);
  }
  for (const char* name : {"BM_FindBlob/erased:0", "BM_FindBlob/erased:1"}) {
    if (const auto rate = r.rate(name)) {
      std::printf("find_blob over 512 KiB (%s): %.2f GB/s (target >= 1)\n",
                  name[sizeof "BM_FindBlob/erased:" - 1] == '1' ? "erased image" : "random image",
                  *rate / 1e9);
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::run_with_figures(argc, argv, print_figures); }
