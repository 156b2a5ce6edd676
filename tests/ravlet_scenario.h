#pragma once

// Helpers of the ravlet tests on the scripted bus (tests/ravlet_fake_usb.h):
// the bus's story as one line, keys and answers, and running a conversation
// in a child that has no controlling terminal, or a pseudo-terminal on which
// the PIN is typed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "imagelib/crypto/ecdh.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/ravlet/ravlet.h"
#include "tests/ravlet_fake_usb.h"
#include "tests/support/test_util.h"

namespace ravlet_test {

using fake::Bytes;

// Device operations and commands, in order, separated by spaces.
inline std::string story() {
  std::string s;
  for (const std::string& step : fake::bus().story) s += (s.empty() ? "" : " ") + step;
  return s;
}

inline ossl::Pkey load_key(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (!f) return nullptr;
  ossl::Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  return key;
}

inline Bytes modulus_of(const EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  Bytes out(256);
  BN_bn2binpad(n, out.data(), 256);
  BN_free(n);
  return out;
}

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr), 1);
  return out;
}

inline Bytes plus(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline const Bytes kOk = {0x90, 0x00};
inline const Bytes kTouch = {0x69, 0x85};
inline const Bytes kTokenId = test::counting(0xE0, 32);

// The device's P-256 point.
inline Bytes device_point() {
  const ECDH device(FIXTURES_DIR "/keys/p256_b.pem");
  Bytes point(65);
  EXPECT_EQ(device.export_public_key(point.data()), 65u);
  return point;
}

// An info answer in format 3, or with another format byte and two bytes more.
inline Bytes info_answer(const Bytes& modulus, uint8_t format = 3,
                         const Bytes& point = device_point()) {
  Bytes a = format == 3 ? Bytes{format} : Bytes{format, 0xAA, 0xBB};
  a = plus(a, modulus);
  a = plus(a, point);
  a = plus(a, Bytes(65, 0x77));
  a = plus(a, kTokenId);
  return plus(a, kOk);
}

// Ravlet::sign of data's SHA-256 digest with r; *sig gets the bytes written
// whenever the signature length was set.
inline int sign_data(Ravlet& r, const EVP_PKEY* key, const Bytes& data, Bytes* sig) {
  ossl::MdCtx md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(md.get(), data.data(), data.size());
  uint8_t out[256] = {};
  uint32_t out_len = 0;
  const int result = r.sign(md.get(), out, &out_len, key);
  if (out_len != 0) *sig = Bytes(out, out + std::min<uint32_t>(out_len, sizeof out));
  return result;
}

// The PKCS#1 v1.5 signature of data's SHA-256 digest under the private key:
// the answer of a device that holds key.
inline Bytes rsa_signature(EVP_PKEY* key, const Bytes& data) {
  ossl::MdCtx md(EVP_MD_CTX_new());
  size_t n = 0;
  EXPECT_TRUE(md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md.get(), nullptr, &n, data.data(), data.size()) == 1 && n == 256);
  Bytes sig(n);
  EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, data.data(), data.size()), 1);
  return sig;
}

// What a run in the child left behind.
struct Outcome {
  int result = 0;
  std::string story;
  Bytes sig;
  std::vector<Bytes> requests;  // of every device, in order
  std::string err;
  std::string terminal;  // what the pseudo-terminal showed
};

// Runs body in a child of its own session and collects the result, the
// bus's story, the signature and the child's standard error. Without
// `typed` the child has no controlling terminal; with it, a pseudo-terminal
// is its controlling terminal and `typed` goes in after each "Ravlet PIN: ".
inline Outcome detached(const std::function<int(Bytes*)>& body,
                        const std::vector<std::string>& typed = {}) {
  const test::TempDir dir;
  const std::string err_path = dir.file("stderr");
  const std::string out_path = dir.file("out");
  int master = -1;
  std::string slave_name;
  if (!typed.empty()) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave_name = ptsname(master);
  }
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    if (!slave_name.empty()) {
      const int slave = open(slave_name.c_str(), O_RDWR);  // the controlling terminal now
      if (slave < 0) _exit(90);
    }
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    Bytes sig;
    const int result = body(&sig);
    fflush(stderr);
    std::ostringstream out;
    out << result << "\n" << story() << "\n" << test::hex_of(sig) << "\n";
    for (const fake::Device& d : fake::bus().devices) {
      for (const Bytes& r : d.requests) out << test::hex_of(r) << "\n";
    }
    FILE* f = fopen(out_path.c_str(), "w");
    fputs(out.str().c_str(), f);
    fclose(f);
    // exit, not _exit: the leak checker of a sanitizer build looks at the child too.
    exit(0);
  }
  Outcome run;
  if (master >= 0) {
    // Each PIN is typed once its prompt is out, which is when echo is off.
    size_t prompts = 0;
    char buf[512];
    for (const std::string& pin : typed) {
      while (run.terminal.find("Ravlet PIN: ", prompts) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        run.terminal.append(buf, static_cast<size_t>(n));
      }
      const size_t at = run.terminal.find("Ravlet PIN: ", prompts);
      if (at == std::string::npos) break;
      prompts = at + 1;
      EXPECT_EQ(write(master, pin.data(), pin.size()), static_cast<ssize_t>(pin.size()));
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (master >= 0) close(master);
  run.err = test::read_text(err_path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.err;
  std::istringstream in(test::read_text(out_path));
  std::string line;
  std::getline(in, line);
  run.result = std::stoi(line);
  std::getline(in, run.story);
  std::getline(in, line);
  run.sig = test::unhex(line);
  while (std::getline(in, line)) run.requests.push_back(test::unhex(line));
  return run;
}

}  // namespace ravlet_test
