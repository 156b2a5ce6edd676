// The ravlet conversations on a scripted bus: which commands go out in which
// order for every answer the device may give, what comes back to the
// caller, and what happens to the token file. The signing runs happen in a
// child without a controlling terminal, so that no PIN can ever be read from
// the developer's terminal; the PIN itself is typed in the simulated-key tests.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "imagelib/crypto/ecdh.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/ravlet/ravlet.h"
#include "imagelib/ravlet/ravlet_frames.h"
#include "tests/ravlet_fake_usb.h"
#include "tests/ravlet_scenario.h"
#include "tests/support/test_util.h"

namespace {
// A path that unlink refuses, as a read-only directory would (which root,
// who runs CI, could still write); empty for none.
std::string undeletable;
}  // namespace

extern "C" int unlink(const char* path) {
  static const auto real = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
  if (!undeletable.empty() && undeletable == path) {
    errno = EACCES;
    return -1;
  }
  return real(path);
}

namespace {

using fake::Bytes;
using ravlet_test::detached;
using ravlet_test::device_point;
using ravlet_test::info_answer;
using ravlet_test::kOk;
using ravlet_test::kTokenId;
using ravlet_test::kTouch;
using ravlet_test::load_key;
using ravlet_test::modulus_of;
using ravlet_test::Outcome;
using ravlet_test::plus;
using ravlet_test::sha256;
using ravlet_test::story;
using test::counting;
using test::hex_of;
using test::read_file;
using test::slice;
using test::TempDir;
using test::unhex;
using test::write_file;

class RavletSign : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    setenv("HOME", home_.path().c_str(), 1);
    mkdir(home_.file(".tmp").c_str(), 0700);
    key_ = load_key(FIXTURES_DIR "/keys/rsa.pem");
    ASSERT_TRUE(key_);
    modulus_ = modulus_of(key_.get());
  }
  void TearDown() override { setenv("HOME", saved_home_.c_str(), 1); }

  std::string token_file() const { return home_.path() + "/.tmp/" + hex_of(kTokenId) + ".token"; }

  fake::Device& add_key(uint16_t product = 0x0211, int kernel_active = 1) {
    fake::Device d;
    d.product = product;
    d.kernel_active = kernel_active;
    fake::bus().devices.push_back(d);
    return fake::bus().devices.back();
  }

  static inline const Bytes kData = counting(0, 100);

  // What the device answers to the sign command when it holds key_.
  Bytes signature(const Bytes& data) const { return ravlet_test::rsa_signature(key_.get(), data); }

  // Ravlet::sign over data in a child; with verbose when asked.
  Outcome sign(const Bytes& data = kData, bool verbose_on = false,
               const std::vector<std::string>& typed = {}) {
    return detached(
        [&](Bytes* sig) {
          std::optional<test::VerboseOn> on;
          if (verbose_on) on.emplace();
          Ravlet r;
          return ravlet_test::sign_data(r, key_.get(), data, sig);
        },
        typed);
  }

  TempDir home_;
  // Taken once: the loops over cases call SetUp again, when HOME is already ours.
  const std::string saved_home_ = getenv("HOME") ? getenv("HOME") : "";
  ossl::Pkey key_;
  Bytes modulus_;
  const Bytes token_ = counting(0x30, 16);
};

// The sign command's tag by the openssl command: AES-CMAC under the token
// over the SHA-256 digest of the block.
Bytes openssl_tag(const Bytes& token, const Bytes& block) {
  const TempDir scratch;
  write_file(scratch.file("digest"), sha256(block));
  return test::run_capture("openssl mac -binary -cipher AES-128-CBC -macopt hexkey:" +
                           hex_of(token) + " -in " + scratch.file("digest") + " CMAC");
}

constexpr const char* kHidOpen = "list open#0 detach#0 claim#0";
constexpr const char* kHidClose = "release#0 attach#0 close#0 free";

TEST_F(RavletSign, CachedTokenTouchesThenSignature) {
  write_file(token_file(), token_);
  const Bytes data = counting(9, 300);
  fake::Device& d = add_key();
  d.answers = {kOk, info_answer(modulus_), kTouch, kTouch, plus(signature(data), kOk)};
  const Outcome run = sign(data);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.sig, signature(data));
  EXPECT_EQ(run.story, std::string(kHidOpen) +
                           " wink lock100 select info sign wink sign wink sign lock0 " + kHidClose);
  EXPECT_EQ(run.err, "touch..touch..");

  // The sign command: the CMAC tag under the token over the block's digest,
  // then the PKCS#1 block of the data's SHA-256 digest.
  ASSERT_EQ(run.requests.size(), 10u);
  const Bytes apdu = slice(run.requests[4], 7, run.requests[4].size() - 7);
  ASSERT_EQ(apdu.size(), 279u);
  EXPECT_EQ(hex_of(slice(apdu, 0, 7)), "00406600000110");
  const Bytes block = slice(apdu, 23, 256);
  EXPECT_EQ(hex_of(block), "0001" + std::string(404, 'f') + "00" +
                               "3031300d060960864801650304020105000420" + hex_of(sha256(data)));
  EXPECT_EQ(slice(apdu, 7, 16), openssl_tag(token_, block));
  // The same command every round.
  EXPECT_EQ(run.requests[6], run.requests[4]);
  EXPECT_EQ(run.requests[8], run.requests[4]);
}

TEST_F(RavletSign, BulkKeyNeedsNoDriverBack) {
  write_file(token_file(), token_);
  add_key(0x0200, 0).answers = {kOk, info_answer(modulus_), plus(signature(kData), kOk)};
  const Outcome run = sign();
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.story,
            "list open#0 claim#0 wink lock100 select info sign lock0 release#0 close#0 free");
}

TEST_F(RavletSign, AnotherFormatByteShiftsTheFields) {
  write_file(token_file(), token_);
  add_key().answers = {kOk, info_answer(modulus_, 0), plus(signature(kData), kOk)};
  EXPECT_EQ(sign().result, 1);
}

// Every way the conversation with a device ends without a signature: the
// device's commands up to lock 0, and the walk's result.
TEST_F(RavletSign, RefusalsEndWithLockZero) {
  const Bytes other_modulus = counting(0x80, 256);
  const Bytes good_info = info_answer(modulus_);
  const Bytes short_info = slice(good_info, 0, good_info.size() - 3);
  Bytes flipped = signature(kData);
  flipped.back() ^= 0x01;
  const struct {
    const char* what;
    bool token;
    Bytes lock_answer;
    std::deque<Bytes> answers;
    std::string commands;
  } cases[] = {
      {"lock refused", true, {1}, {}, "wink lock100 lock0"},
      {"lock answered with two bytes", true, {0, 0}, {}, "wink lock100 lock0"},
      {"select refused", true, {}, {{0x6A, 0x82}}, "wink lock100 select lock0"},
      {"select answer of one byte", true, {}, {{0x90}}, "wink lock100 select lock0"},
      {"info refused", true, {}, {kOk, {0x6D, 0x00}}, "wink lock100 select info lock0"},
      {"info one byte short",
       true,
       {},
       {kOk, plus(short_info, kOk)},
       "wink lock100 select info lock0"},
      {"info of the format byte only",
       true,
       {},
       {kOk, {0x03, 0x90, 0x00}},
       "wink lock100 select info lock0"},
      {"another key",
       true,
       {},
       {kOk, info_answer(other_modulus)},
       "wink lock100 select info lock0"},
      {"sign refused",
       true,
       {},
       {kOk, good_info, {0x6A, 0x80}},
       "wink lock100 select info sign lock0"},
      {"signature one byte short",
       true,
       {},
       {kOk, good_info, plus(counting(0, 255), kOk)},
       "wink lock100 select info sign lock0"},
      {"sign answer of one byte",
       true,
       {},
       {kOk, good_info, {0x90}},
       "wink lock100 select info sign lock0"},
      // 90 00 with 256 bytes that are no signature of this block under the key
      {"signature with one bit flipped",
       true,
       {},
       {kOk, good_info, plus(flipped, kOk)},
       "wink lock100 select info sign lock0"},
      {"signature of other data",
       true,
       {},
       {kOk, good_info, plus(signature(counting(1, 100)), kOk)},
       "wink lock100 select info sign lock0"},
      {"signature equal to the modulus",
       true,
       {},
       {kOk, good_info, plus(modulus_, kOk)},
       "wink lock100 select info sign lock0"},
      {"signature of zeros",
       true,
       {},
       {kOk, good_info, plus(Bytes(256, 0), kOk)},
       "wink lock100 select info sign lock0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.token) write_file(token_file(), token_);
    fake::Device& d = add_key();
    d.lock_answer = c.lock_answer;
    d.answers = c.answers;
    const Outcome run = sign();
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.story, std::string(kHidOpen) + " " + c.commands + " " + kHidClose);
    EXPECT_TRUE(run.sig.empty());
  }
}

TEST_F(RavletSign, KeyMismatchIsReportedWithVerbose) {
  write_file(token_file(), token_);
  add_key().answers = {kOk, info_answer(counting(0x80, 256))};
  const Outcome run = sign(counting(0, 10), true);
  EXPECT_EQ(run.result, -1);
  EXPECT_NE(run.err.find("pubkey mis-match, at device handle: "), std::string::npos) << run.err;
}

// The walk gives each device back without a line of its own: "ravlet
// release" belongs to the destructor, which finds nothing left to release.
TEST_F(RavletSign, WalkGivesTheDeviceBackQuietly) {
  write_file(token_file(), token_);
  add_key().answers = {kOk, info_answer(modulus_), plus(signature(counting(0, 10)), kOk)};
  const Outcome run = sign(counting(0, 10), true);
  EXPECT_EQ(run.result, 1);
  EXPECT_NE(run.err.find("SW12:9000\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("ravlet release"), std::string::npos) << run.err;
}

TEST_F(RavletSign, WalkGoesOnToTheKeyThatHoldsIt) {
  write_file(token_file(), token_);
  fake::Device other;
  other.vendor = 0x046D;  // not a ravlet
  fake::bus().devices.push_back(other);
  add_key().answers = {kOk, info_answer(counting(0x80, 256))};
  add_key(0x0200, 0).answers = {kOk, info_answer(modulus_), plus(signature(kData), kOk)};
  const Outcome run = sign();
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.sig, signature(kData));
  EXPECT_EQ(run.story,
            "list open#1 detach#1 claim#1 wink lock100 select info lock0 release#1 attach#1 "
            "close#1 open#2 claim#2 wink lock100 select info sign lock0 release#2 close#2 free");
}

// A device that answers 90 00 with a signature that does not verify has not
// signed: the walk goes on, and only the next device's signature comes back.
TEST_F(RavletSign, WalkGoesOnPastASignatureThatDoesNotVerify) {
  write_file(token_file(), token_);
  Bytes flipped = signature(kData);
  flipped.back() ^= 0x01;
  add_key().answers = {kOk, info_answer(modulus_), plus(flipped, kOk)};
  add_key(0x0200, 0).answers = {kOk, info_answer(modulus_), plus(signature(kData), kOk)};
  const Outcome run = sign(kData, true);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.sig, signature(kData));
  EXPECT_EQ(run.story,
            "list open#0 detach#0 claim#0 wink lock100 select info sign lock0 release#0 attach#0 "
            "close#0 open#1 claim#1 wink lock100 select info sign lock0 release#1 close#1 free");
  EXPECT_NE(run.err.find("ravlet signature does not verify\n"), std::string::npos) << run.err;
}

TEST_F(RavletSign, KeysThatCannotBeTakenAreSkipped) {
  fake::Device no_descriptor;
  no_descriptor.descriptor_fails = true;
  fake::Device no_open;
  no_open.open_rc = LIBUSB_ERROR_ACCESS;
  fake::Device no_detach;
  no_detach.detach_rc = LIBUSB_ERROR_ACCESS;
  fake::Device no_claim;
  no_claim.claim_rc = LIBUSB_ERROR_BUSY;
  fake::bus().devices = {no_descriptor, no_open, no_detach, no_claim};
  const Outcome run = sign(counting(0, 10), true);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story,
            "list open#1 open#2 detach#2 close#2 open#3 detach#3 claim#3 attach#3 close#3 free");
  for (const char* line : {"libusb_open() @ device index: 1 failed: -3\n",
                           "libusb_detach_kernel_driver() @ device index: 2 failed: -3\n",
                           "libusb_claim_interface() @ device index: 3 failed: -6\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
  }
}

TEST_F(RavletSign, KeyOpenedBeforeIsGivenBackBeforeTheWalk) {
  write_file(token_file(), token_);
  add_key().answers = {kOk, info_answer(modulus_), plus(signature(counting(0, 10)), kOk)};
  const Outcome run = detached([&](Bytes* sig) {
    Ravlet r;
    if (r.open() != 1) return 0;
    return ravlet_test::sign_data(r, key_.get(), counting(0, 10), sig);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.story, "open#0 detach#0 claim#0 release#0 attach#0 close#0 " +
                           std::string(kHidOpen) + " wink lock100 select info sign lock0 " +
                           kHidClose);
}

TEST_F(RavletSign, NoKeyOnTheBus) {
  const Outcome run = sign();
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story, "list free");
}

// No terminal, no PIN: the conversation ends with one line and lock 0, and
// no PIN command goes out to use up one of the device's tries.
TEST_F(RavletSign, NoTerminalNoPinCommand) {
  add_key().answers = {kOk, info_answer(modulus_)};
  const Outcome run = sign();
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story, std::string(kHidOpen) + " wink lock100 select info lock0 " + kHidClose);
  EXPECT_EQ(run.err, "cannot read PIN: no terminal\n");
}

TEST_F(RavletSign, ShortTokenFileMeansPinEntry) {
  write_file(token_file(), slice(token_, 0, 15));
  add_key().answers = {kOk, info_answer(modulus_)};
  const Outcome run = sign();
  EXPECT_EQ(run.story, std::string(kHidOpen) + " wink lock100 select info lock0 " + kHidClose);
  EXPECT_EQ(run.err, "cannot read PIN: no terminal\n");
}

TEST_F(RavletSign, RefusedTokenIsForgottenAndThePinAskedFor) {
  write_file(token_file(), token_);
  add_key().answers = {kOk, info_answer(modulus_), {0x63, 0xCA}, info_answer(modulus_)};
  const Outcome run = sign(counting(0, 10), true);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story,
            std::string(kHidOpen) + " wink lock100 select info sign info lock0 " + kHidClose);
  EXPECT_NE(run.err.find("read 16 from " + token_file() + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("forgetting token " + token_file() + "\n"), std::string::npos);
  EXPECT_NE(run.err.find("cannot read PIN: no terminal\n"), std::string::npos);
  EXPECT_NE(access(token_file().c_str(), F_OK), 0);
  // The token never shows, not even in verbose traces.
  EXPECT_EQ(run.err.find(hex_of(token_)), std::string::npos);
}

// A refused token that cannot be deleted is not tried again: the next pass
// asks for the PIN as it would after a deletion.
TEST_F(RavletSign, RefusedTokenThatStaysIsNotUsedAgain) {
  write_file(token_file(), token_);
  undeletable = token_file();
  add_key().answers = {
      kOk, info_answer(modulus_), {0x63, 0xCA}, info_answer(modulus_), {0x63, 0xCA}};
  const Outcome run = sign();
  undeletable.clear();
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story,
            std::string(kHidOpen) + " wink lock100 select info sign info lock0 " + kHidClose);
  EXPECT_EQ(run.err, "cannot read PIN: no terminal\n");
}

// With verbose, the PIN command is dumped under "req" with the own point,
// then whole, and the token kept is reported by its file.
TEST_F(RavletSign, VerboseTraceOfAPinEntry) {
  add_key().answers = {kOk, info_answer(modulus_), plus(counting(0xC3, 16, 5), kOk),
                       plus(signature(counting(0, 10)), kOk)};
  const Outcome run = sign(counting(0, 10), true, {"123456\n"});
  EXPECT_EQ(run.result, 1);
  ASSERT_EQ(run.requests.size(), 7u);
  const Bytes pin = fake::apdu_of(run.requests[4]);
  ASSERT_EQ(pin.size(), 86u);
  EXPECT_NE(run.err.find(ravlet::dump_text("req", pin.data(), 70) +
                         ravlet::dump_text("req", pin.data(), 86)),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("wrote 16 to " + token_file() + "\n"), std::string::npos) << run.err;
}

// AES-128 of one block by the openssl command, in either direction.
Bytes openssl_aes_block(const Bytes& key, const Bytes& block, bool decrypt) {
  const TempDir dir;
  write_file(dir.file("in"), block);
  return test::run_capture(std::string("openssl enc -aes-128-ecb -nopad ") +
                           (decrypt ? "-d " : "") + "-K " + hex_of(key) + " -in " + dir.file("in"));
}

// A wrong PIN, then the right one: each goes out under the key agreed with
// the device's point, a new info command comes before the second prompt,
// and the token that comes back is kept and keys the sign command.
TEST_F(RavletSign, WrongThenRightPin) {
  const Bytes sealed_token = counting(0xC3, 16, 5);
  add_key().answers = {kOk,
                       info_answer(modulus_),
                       {0x63, 0xC2},
                       info_answer(modulus_),
                       plus(sealed_token, kOk),
                       plus(signature(counting(0, 10)), kOk)};
  const Outcome run = sign(counting(0, 10), false, {"65432\n", "123456\n"});
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.sig, signature(counting(0, 10)));
  EXPECT_EQ(run.story, std::string(kHidOpen) +
                           " wink lock100 select info PIN info PIN sign lock0 " + kHidClose);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.requests.size(), 9u);

  const ECDH device(FIXTURES_DIR "/keys/p256_b.pem");
  auto pin_block = [&](const Bytes& frame, Bytes* shared) {
    const Bytes apdu = fake::apdu_of(frame);
    EXPECT_EQ(apdu.size(), 86u);
    EXPECT_EQ(hex_of(slice(apdu, 0, 5)), "0042000051");
    shared->resize(32);
    device.compute_shared_secret(slice(apdu, 5, 65).data(), shared->data());
    return openssl_aes_block(slice(*shared, 0, 16), slice(apdu, 70, 16), true);
  };
  Bytes first_secret, second_secret;
  const Bytes wrong = pin_block(run.requests[4], &first_secret);
  const Bytes right = pin_block(run.requests[6], &second_secret);
  EXPECT_EQ(slice(wrong, 0, 6), slice(sha256(Bytes{'6', '5', '4', '3', '2'}), 0, 6));
  EXPECT_EQ(slice(right, 0, 6), (Bytes{'1', '2', '3', '4', '5', '6'}));
  // One key pair for the conversation, so one secret for both entries.
  EXPECT_EQ(first_secret, second_secret);

  const Bytes token = openssl_aes_block(slice(second_secret, 16, 16), sealed_token, true);
  EXPECT_EQ(read_file(token_file()), token);
  struct stat st;
  ASSERT_EQ(stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Bytes apdu = fake::apdu_of(run.requests[7]);
  EXPECT_EQ(slice(apdu, 7, 16), openssl_tag(token, slice(apdu, 23, 256)));
  // The prompt twice on the terminal, and nothing typed shows.
  EXPECT_NE(run.terminal.find("Ravlet PIN: "), std::string::npos);
  EXPECT_EQ(run.terminal.find("654"), std::string::npos) << run.terminal;
}

// A device point that is not on the curve gives no shared secret: nothing
// is asked and nothing is sent under a zero key.
TEST_F(RavletSign, DevicePointOffTheCurveAsksNothing) {
  Bytes bad_point(65, 0x01);
  bad_point[0] = 0x04;
  add_key().answers = {kOk, info_answer(modulus_, 3, bad_point)};
  const Outcome run = sign();
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story, std::string(kHidOpen) + " wink lock100 select info lock0 " + kHidClose);
  EXPECT_EQ(run.err.find("cannot read PIN"), std::string::npos) << run.err;
}

// A key that goes away in the middle ends that key's attempt at once; lock 0
// and the release are still tried and nothing waits for the device.
TEST_F(RavletSign, UnplugMidConversation) {
  for (const char* at : {"wink", "lock100", "select", "info", "sign"}) {
    SCOPED_TRACE(at);
    SetUp();
    write_file(token_file(), token_);
    add_key().answers = {kOk, info_answer(modulus_), kTouch};
    fake::bus().unplug_at = at;
    const Outcome run = sign();
    EXPECT_EQ(run.result, -1);
    // Nothing reaches the device after it went, lock 0 included.
    const std::string end = std::string(" ") + at + " " + kHidClose;
    EXPECT_EQ(run.story.substr(run.story.size() - end.size()), end) << run.story;
  }
}

TEST_F(RavletSign, OtherKeysAndDigestsAreRefused) {
  add_key().answers = {kOk, info_answer(modulus_)};
  // A P-256 key is no RSA key of the device.
  ossl::Pkey ec = load_key(FIXTURES_DIR "/keys/p256_a.pem");
  std::swap(key_, ec);
  Outcome run = sign();
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.story, std::string(kHidOpen) + " wink lock100 select info lock0 " + kHidClose);

  // A digest other than SHA-256 is not finished into the block: no key is tried.
  fake::reset();
  add_key();
  run = detached([&](Bytes*) {
    ossl::MdCtx md(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr);
    uint8_t sig[256];
    uint32_t sig_len = 0;
    Ravlet r;
    const int a = r.sign(md.get(), sig, &sig_len, key_.get());
    ossl::MdCtx empty(EVP_MD_CTX_new());
    const int b = r.sign(empty.get(), sig, &sig_len, key_.get());
    return a == -1 && b == -1 && sig_len == 0 ? 0 : 1;
  });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.story, "");
}

// A 2048-bit RSA key whose public exponent is e and whose CRT parts all
// have their full lengths.
ossl::Pkey rsa_key(unsigned long e) {
  for (;;) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    ossl::SecureBignum exponent(BN_new());
    BN_set_word(exponent.get(), e);
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      ADD_FAILURE() << "no RSA key";
      return nullptr;
    }
    ossl::Pkey key(raw);
    bool full = true;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
      BIGNUM* part = nullptr;
      EVP_PKEY_get_bn_param(key.get(), name, &part);
      full = full && BN_num_bytes(part) == 128;
      BN_clear_free(part);
    }
    if (full) return key;
  }
}

Bytes part_of(const EVP_PKEY* key, const char* name, int len) {
  BIGNUM* part = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &part), 1);
  Bytes out(static_cast<size_t>(len));
  BN_bn2binpad(part, out.data(), len);
  BN_clear_free(part);
  return out;
}

class RavletStore : public testing::Test {
 protected:
  static void SetUpTestSuite() { key3_ = rsa_key(3).release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key3_); }
  void SetUp() override {
    fake::reset();
    fake::bus().devices.resize(1);
  }
  fake::Device& device() { return fake::bus().devices[0]; }

  static EVP_PKEY* key3_;
};
EVP_PKEY* RavletStore::key3_ = nullptr;

TEST_F(RavletStore, SevenPartsInOrder) {
  device().answers.assign(8, kOk);
  {
    Ravlet r;
    EXPECT_EQ(r.store_key(key3_), 0);
  }
  EXPECT_EQ(story(),
            "open#0 detach#0 claim#0 lock100 select part0 part1 part2 part3 part4 part5 part6 "
            "lock0 release#0 attach#0 close#0");
  const struct {
    const char* name;
    int len;
  } parts[] = {{OSSL_PKEY_PARAM_RSA_FACTOR1, 128},
               {OSSL_PKEY_PARAM_RSA_FACTOR2, 128},
               {OSSL_PKEY_PARAM_RSA_EXPONENT1, 128},
               {OSSL_PKEY_PARAM_RSA_EXPONENT2, 128},
               {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128},
               {OSSL_PKEY_PARAM_RSA_N, 256},
               {OSSL_PKEY_PARAM_RSA_E, 1}};
  ASSERT_EQ(device().requests.size(), 10u);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const Bytes apdu = fake::apdu_of(device().requests[2 + i]);
    const Bytes header = {0x00,
                          0x66,
                          static_cast<uint8_t>(i),
                          0x00,
                          0x00,
                          static_cast<uint8_t>(parts[i].len >> 8),
                          static_cast<uint8_t>(parts[i].len)};
    EXPECT_EQ(slice(apdu, 0, 7), header);
    EXPECT_EQ(apdu.size(), 7u + parts[i].len);
    EXPECT_EQ(slice(apdu, 7, parts[i].len), part_of(key3_, parts[i].name, parts[i].len));
  }
}

// The verbose traces of storing a key show each key part's command, but
// not the private parts themselves, in either mode.
TEST_F(RavletStore, VerboseTraceHidesThePrivateParts) {
  const char* secret_parts[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (const bool hid : {true, false}) {
    SCOPED_TRACE(hid ? "HID" : "bulk");
    SetUp();
    if (!hid) {
      device().product = 0x0200;
      device().kernel_active = 0;
    }
    device().answers.assign(8, kOk);
    testing::internal::CaptureStderr();
    {
      const test::VerboseOn on;
      Ravlet r;
      EXPECT_EQ(r.store_key(key3_), 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(":83|008700660000000080\n"), std::string::npos) << err;
    for (const char* name : secret_parts) {
      SCOPED_TRACE(name);
      const Bytes part = part_of(key3_, name, 128);
      EXPECT_EQ(err.find(hex_of(slice(part, 0, 16))), std::string::npos);
      EXPECT_EQ(err.find(hex_of(slice(part, 112, 16))), std::string::npos);
    }
  }
}

TEST_F(RavletStore, Outcomes) {
  ossl::Pkey e65537 = load_key(FIXTURES_DIR "/keys/rsa.pem");
  ossl::Pkey ec = load_key(FIXTURES_DIR "/keys/p256_a.pem");
  const std::string head = "open#0 detach#0 claim#0 lock100";
  const std::string tail = "lock0 release#0 attach#0 close#0";
  const std::string gone = "release#0 attach#0 close#0";  // lock 0 tried, not received
  const struct {
    const char* what;
    const EVP_PKEY* key;
    Bytes lock_answer;
    std::deque<Bytes> answers;
    std::string unplug_at;
    int result;
    std::string story;
  } cases[] = {
      {"exponent of three bytes",
       e65537.get(),
       {},
       std::deque<Bytes>(8, kOk),
       "",
       1,
       head + " select part0 part1 part2 part3 part4 part5 " + tail},
      {"key part 2 refused",
       key3_,
       {},
       {kOk, kOk, kOk, {0x6A, 0x80}},
       "",
       1,
       head + " select part0 part1 part2 " + tail},
      {"part answer of one byte", key3_, {}, {kOk, {0x90}}, "", 1, head + " select part0 " + tail},
      {"part answer empty", key3_, {}, {kOk, {}}, "", 1, head + " select part0 " + tail},
      {"unplugged at key part 3",
       key3_,
       {},
       std::deque<Bytes>(8, kOk),
       "part3",
       1,
       head + " select part0 part1 part2 part3 " + gone},
      {"lock refused", key3_, {7}, {}, "", -1, head + " " + tail},
      {"unplugged at lock", key3_, {}, {}, "lock100", -1, head + " " + gone},
      {"unplugged at select", key3_, {}, {}, "select", -1, head + " select " + gone},
      {"select refused", key3_, {}, {{0x6A, 0x82}}, "", 1, head + " select " + tail},
      {"no private part", ec.get(), {}, std::deque<Bytes>(8, kOk), "", 1, head + " select " + tail},
      {"no key at all", nullptr, {}, std::deque<Bytes>(8, kOk), "", 1, head + " select " + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    device().lock_answer = c.lock_answer;
    device().answers = c.answers;
    fake::bus().unplug_at = c.unplug_at;
    {
      Ravlet r;
      EXPECT_EQ(r.store_key(c.key), c.result);
    }
    EXPECT_EQ(story(), c.story);
  }
}

TEST_F(RavletStore, NoKeyOnTheBus) {
  fake::bus().devices.clear();
  Ravlet r;
  EXPECT_EQ(r.store_key(key3_), 1);
  EXPECT_EQ(story(), "");
}

TEST_F(RavletStore, PartOfTheWrongLengthIsNotSent) {
  device().answers.assign(4, kOk);
  Ravlet r;
  ossl::SecureBignum value(BN_new());
  BN_set_word(value.get(), 0x10001);
  EXPECT_EQ(r.write_key_part(6, value.get(), 1), -1);  // no device open yet
  ASSERT_EQ(r.open(), 1);
  EXPECT_EQ(r.write_key_part(6, value.get(), 1), -1);
  EXPECT_EQ(r.write_key_part(6, value.get(), 4), -1);
  EXPECT_EQ(r.write_key_part(6, nullptr, 3), -1);
  BN_set_negative(value.get(), 1);
  EXPECT_EQ(r.write_key_part(6, value.get(), 3), -1);
  EXPECT_TRUE(device().requests.empty());
  BN_set_negative(value.get(), 0);
  EXPECT_EQ(r.write_key_part(6, value.get(), 3), 0);
  ASSERT_EQ(device().requests.size(), 1u);
  EXPECT_EQ(hex_of(fake::apdu_of(device().requests[0])), "00660600000003010001");
}

class RavletRegister : public RavletStore {};

TEST_F(RavletRegister, DigestOfTheWholeAnswer) {
  const Bytes answer = plus(counting(0x11, 700), kOk);
  device().answers = {answer};
  uint8_t out[32] = {};
  {
    Ravlet r;
    EXPECT_EQ(r.register_digest(out), 0);
  }
  EXPECT_EQ(Bytes(out, out + 32), sha256(answer));
  EXPECT_EQ(story(), "open#0 detach#0 claim#0 wink register release#0 attach#0 close#0");
  const Bytes text(ravlet::kRegisterText, ravlet::kRegisterText + 32);
  EXPECT_EQ(fake::apdu_of(device().requests.at(1)),
            plus(plus(unhex("00010000000040"), text), text));
}

TEST_F(RavletRegister, Outcomes) {
  const struct {
    const char* what;
    std::deque<Bytes> answers;
    std::string unplug_at;
    int result;
  } cases[] = {
      {"refused", {kTouch}, "", 1},
      {"one byte", {{0x90}}, "", 1},
      {"empty", {{}}, "", 1},
      {"unplugged", {}, "register", -1},
      {"unplugged at the wink", {}, "wink", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    device().answers = c.answers;
    fake::bus().unplug_at = c.unplug_at;
    uint8_t out[32];
    memset(out, 0xCC, sizeof out);
    Ravlet r;
    EXPECT_EQ(r.register_digest(out), c.result);
  }
  fake::bus().devices.clear();
  uint8_t out[32];
  Ravlet r;
  EXPECT_EQ(r.register_digest(out), 1);
}

}  // namespace
