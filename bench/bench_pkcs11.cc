// Signing on a PKCS#11 token: sign_rsa of a full 512 KiB image with an
// RSA-3072 key on SoftHSM against the same key as a PEM file (target: within
// 1.2 x, the login outside the loop), and what opening the key costs: the
// module, the login and the lookup, against the module and lookup alone.
// The check of each token signature against the public key is this
// library's own share of the token's time. (The rest of the difference is
// SoftHSM's: it makes its OpenSSL key afresh from the stored object for every
// C_SignInit, so blinding and Montgomery set-up are paid for each signature.)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/sign_loop.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/crypto/software_signer.h"
#include "imagelib/image/image.h"
#include "imagelib/pkcs11/pkcs11.h"
#include "tests/helpers/softhsm.h"

namespace {

const char kKey[] = FIXTURES_DIR "/keys/rsa3072.pem";

// A SoftHSM of the benchmark's own, with the fixture key imported.
const std::string& key_uri() {
  static softhsm::Sandbox hsm;
  static const std::string uri =
      hsm.ok() && hsm.init_token("bench") && hsm.import_key("bench", kKey, "rsa3072", "01")
          ? softhsm::uri("bench", "rsa3072")
          : "";
  return uri;
}

void BM_SignRsa3072Pem(benchmark::State& state) {
  PublicKey key(kKey);
  bench::sign_rsa_loop(state, key);
}
BENCHMARK(BM_SignRsa3072Pem)->Unit(benchmark::kMillisecond);

void BM_SignRsa3072Token(benchmark::State& state) {
  if (key_uri().empty()) return state.SkipWithError("cannot make the SoftHSM token");
  pkcs11::Provider provider;
  pkcs11::Failure why;
  const auto signer = provider.open_signer(key_uri(), &why);
  if (!signer) return state.SkipWithError(why.text.c_str());
  PublicKey key(*signer);
  bench::sign_rsa_loop(state, key);
}
BENCHMARK(BM_SignRsa3072Token)->Unit(benchmark::kMillisecond);

// The module loaded and initialized, the login, the key and its public half
// found; or without the login, the module and the public key found.
void BM_Open(benchmark::State& state) {
  if (key_uri().empty()) return state.SkipWithError("cannot make the SoftHSM token");
  const bool login = state.range(0) != 0;
  for (auto _ : state) {
    pkcs11::Provider provider;
    pkcs11::Failure why;
    const bool opened = login ? provider.open_signer(key_uri(), &why) != nullptr
                              : provider.public_key(key_uri(), &why) != nullptr;
    if (!opened) return state.SkipWithError(why.text.c_str());
  }
}
BENCHMARK(BM_Open)->ArgName("login")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// What the signer adds to every token signature: its check.
void BM_CheckSignature(benchmark::State& state) {
  SoftwareSigner signer(kKey);
  const uint8_t digest[32] = {1};
  std::vector<uint8_t> sig;
  if (signer.sign_digest(digest, nullptr, sig) != 1) return state.SkipWithError("cannot sign");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        signature_matches(signer.public_key(), signer.kind(), digest, sig.data(), sig.size()));
  }
}
BENCHMARK(BM_CheckSignature)->Unit(benchmark::kMillisecond);

void print_figures(const bench::FigureReporter& r) {
  const auto token = r.seconds("BM_SignRsa3072Token");
  const auto pem = r.seconds("BM_SignRsa3072Pem");
  if (token && pem) {
    std::printf(
        "sign_rsa on the token / with the PEM file (RSA-3072, 512 KiB): %.3f x "
        "(target <= 1.20)\n",
        *token / *pem);
  }
  const auto check = r.seconds("BM_CheckSignature");
  if (token && check) {
    std::printf("of the token's sign_rsa, the check of its signature: %.3f ms (%.1f%%)\n",
                *check * 1e3, 100 * *check / *token);
  }
  const auto with = r.seconds("BM_Open/login:1");
  const auto without = r.seconds("BM_Open/login:0");
  if (with && without) {
    std::printf("opening the key: %.2f ms with the login, %.2f ms without: the login %.2f ms\n",
                *with * 1e3, *without * 1e3, (*with - *without) * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::run_with_figures(argc, argv, print_figures); }
