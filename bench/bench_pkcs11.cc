// Signing on a PKCS#11 token: sign_rsa of a full 512 KiB image with an
// RSA-3072 key on SoftHSM against the same key as a PEM file (target: within
// 1.2 x, the login outside the loop), and what opening the key costs: the
// module, the login and the lookup, against the module and lookup alone.
// Where the difference goes: one signature through the signer, by SoftHSM
// alone, and by OpenSSL in this process. (SoftHSM makes its OpenSSL key afresh
// from the stored object for every C_SignInit, so blinding and Montgomery
// set-up are paid for each signature.)

#include <benchmark/benchmark.h>
#include <p11-kit/p11-kit.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/sign_loop.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/crypto/signer.h"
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

// One signature over sign_rsa's 96-byte message: through the signer, and by
// SoftHSM alone (C_SignInit and C_Sign on a session of the benchmark's own);
// the difference is all the signer adds, its check of the signature among it.
void BM_TokenSignerSignature(benchmark::State& state) {
  if (key_uri().empty()) return state.SkipWithError("cannot make the SoftHSM token");
  pkcs11::Provider provider;
  pkcs11::Failure why;
  const auto signer = provider.open_signer(key_uri(), &why);
  if (!signer) return state.SkipWithError(why.text.c_str());
  const uint8_t msg[96] = {1};
  std::vector<uint8_t> sig;
  for (auto _ : state) {
    if (signer->sign_data(msg, sizeof msg, sig) != 1) return state.SkipWithError("no signature");
  }
}
BENCHMARK(BM_TokenSignerSignature)->Unit(benchmark::kMillisecond);

void BM_SoftHsmSignature(benchmark::State& state) {
  if (key_uri().empty()) return state.SkipWithError("cannot make the SoftHSM token");
  CK_FUNCTION_LIST* m = p11_kit_module_load(softhsm::kModule, 0);
  if (!m || p11_kit_module_initialize(m) != CKR_OK) return state.SkipWithError("no module");
  // The benchmark's token, of SoftHSM's slots (a free one among them).
  CK_SLOT_ID slots[4] = {};
  CK_ULONG n = 4;
  const auto initialized = [&](CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    return m->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED);
  };
  CK_SESSION_HANDLE h = 0;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  std::string pin = softhsm::kPin;
  const bool ready =
      m->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n >= 1 &&
      m->C_OpenSession(initialized(slots[0]) ? slots[0] : slots[1], CKF_SERIAL_SESSION, nullptr,
                       nullptr, &h) == CKR_OK &&
      m->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) == CKR_OK &&
      m->C_FindObjectsInit(h, &tmpl, 1) == CKR_OK &&
      m->C_FindObjects(h, &key, 1, &found) == CKR_OK && m->C_FindObjectsFinal(h) == CKR_OK &&
      found == 1;
  uint8_t msg[96] = {1}, sig[384];
  for (auto _ : state) {
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG len = sizeof sig;
    if (!ready || m->C_SignInit(h, &mech, key) != CKR_OK ||
        m->C_Sign(h, msg, sizeof msg, sig, &len) != CKR_OK) {
      state.SkipWithError("SoftHSM did not sign");
      break;
    }
  }
  p11_kit_module_finalize(m);
  p11_kit_module_release(m);
}
BENCHMARK(BM_SoftHsmSignature)->Unit(benchmark::kMillisecond);

// The same signature by OpenSSL in this process, from the PEM file.
void BM_SoftwareSignerSignature(benchmark::State& state) {
  SoftwareSigner signer(kKey);
  const uint8_t msg[96] = {1};
  std::vector<uint8_t> sig;
  for (auto _ : state) {
    if (signer.sign_data(msg, sizeof msg, sig) != 1) return state.SkipWithError("no signature");
  }
}
BENCHMARK(BM_SoftwareSignerSignature)->Unit(benchmark::kMillisecond);

void print_figures(const bench::FigureReporter& r) {
  const auto token = r.seconds("BM_SignRsa3072Token");
  const auto pem = r.seconds("BM_SignRsa3072Pem");
  if (token && pem) {
    std::printf(
        "sign_rsa on the token / with the PEM file (RSA-3072, 512 KiB): %.3f x "
        "(target <= 1.20)\n",
        *token / *pem);
  }
  const auto mine = r.seconds("BM_TokenSignerSignature");
  const auto raw = r.seconds("BM_SoftHsmSignature");
  const auto soft = r.seconds("BM_SoftwareSignerSignature");
  if (mine && raw && soft) {
    std::printf(
        "one signature: %.2f ms through the signer, %.2f ms by SoftHSM alone (the signer adds "
        "%.3f ms), %.2f ms by OpenSSL in this process\n",
        *mine * 1e3, *raw * 1e3, (*mine - *raw) * 1e3, *soft * 1e3);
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
