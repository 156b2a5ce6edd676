// The conversations with a ravlet on the real libusb, against the simulated
// key of tools/ravletsim shown through umockdev; each test checks the exact
// commands the key received.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "imagelib/crypto/ossl.h"
#include "imagelib/ravlet/ravlet.h"
#include "tests/ravletsim/ravlet_harness.h"
#include "tests/support/test_util.h"

namespace {

using ravlet_test::fixture_key;
using ravlet_test::fixture_path;
using ravletsim::Fault;
using ravletsim::KeyConfig;
using ravletsim::Misbehaviour;
using Log = std::vector<std::string>;
using test::Bytes;

// The one message that is signed throughout: the child hashes it in sign_data or block_of_data,
// and the parent writes it to a file for openssl in expect_verifies. Both sides read this
// constant, so changing it keeps them in step.
const std::string kData = "firmware image to be signed";

// Gives null both when the file cannot be opened and when it holds no PEM of the wanted kind, so
// each caller checks the result before using the key.
ossl::Pkey read_key(const std::string& file, bool private_key) {
  ossl::Bio bio(BIO_new_file(fixture_path(file).c_str(), "r"));
  if (!bio) return nullptr;
  return ossl::Pkey(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Ravlet::sign over kData with the public key in `pub_file`; the signature is the out text.
int sign_data(const std::string& pub_file, std::string& out) {
  const ossl::Pkey pub = read_key(pub_file, false);
  ossl::MdCtx md(EVP_MD_CTX_new());
  // A failure of the preparation is reported as -100, outside the 1, 0 and -1 the tests expect
  // from the library, so a missing fixture cannot pass for a refusal by the device.
  if (!pub || !md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), kData.data(), kData.size()) != 1) {
    return -100;
  }
  uint8_t sig[256] = {};
  // The length starts at zero and decides how much of sig is copied out. As long as sign sets no
  // length, the out text is empty, which is what the failure tests check.
  uint32_t sig_len = 0;
  Ravlet ravlet;
  const int rc = ravlet.sign(md.get(), sig, &sig_len, pub.get());
  out.assign(reinterpret_cast<const char*>(sig), sig_len);
  return rc;
}

// The PKCS#1 v1.5 block of SHA-256(kData), built here independently of the library.
std::array<uint8_t, 256> block_of_data() {
  // The value-initialized array supplies the two zero bytes that are not written below: b[0] at
  // the front and b[204], the separator between padding and prefix.
  std::array<uint8_t, 256> b{};
  b[1] = 0x01;
  // PKCS#1 v1.5 fills the space left over with FF: 2 leading bytes, 202 of padding (2 to 203), 1
  // separator, 19 of prefix (205 to 223) and 32 of digest (224 to 255) make 256.
  std::fill(b.begin() + 2, b.begin() + 204, 0xFF);
  // The DER header of a SHA-256 DigestInfo; its last byte, 0x20, is the length of the 32-byte
  // digest that follows directly at offset 224.
  const Bytes prefix = test::unhex("3031300d060960864801650304020105000420");
  std::copy(prefix.begin(), prefix.end(), b.begin() + 205);
  unsigned n = 0;
  EVP_Digest(kData.data(), kData.size(), b.data() + 224, &n, EVP_sha256(), nullptr);
  return b;
}

// open() and sign_on_device on the first ravlet: 1, 0 or -1 as the conversation ends.
int sign_on_first_device(const std::string& pub_file, std::string& out) {
  const ossl::Pkey pub = read_key(pub_file, false);
  if (!pub) return -100;
  Ravlet ravlet;
  // Talks to one device without the walk of Ravlet::sign. This keeps 0 (refused) apart from -1
  // (transport): a wrong signature gives 0 here, but sign() returns -1 for it when no other key is
  // plugged in. A failed open has its own code, -101.
  if (ravlet.open() != 1) return -101;
  const std::array<uint8_t, 256> block = block_of_data();
  uint8_t sig[256] = {};
  uint32_t sig_len = 0;
  const int rc = ravlet.sign_on_device(block.data(), sig, &sig_len, pub.get());
  out.assign(reinterpret_cast<const char*>(sig), sig_len);
  return rc;
}

// Ravlet::store_key of the private key in `priv_file`.
int store_key_of(const std::string& priv_file) {
  const ossl::Pkey priv = read_key(priv_file, true);
  // The temporary Ravlet lives until the end of the full expression, so it outlasts the call on
  // it. A key that cannot be read gives -100 and no device is touched.
  return priv ? Ravlet().store_key(priv.get()) : -100;
}

// Ravlet::register_digest; the digest is the out text.
int register_digest_into(std::string& out) {
  // All 32 bytes go to the out text whatever the result, zeros included, so a caller has to look
  // at the return code and cannot take a non-empty text for success.
  uint8_t digest[32] = {};
  const int rc = Ravlet().register_digest(digest);
  out.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  return rc;
}

void expect_verifies(const std::string& pub_file, const std::string& sig) {
  // ASSERT leaves only this function, not the test that called it. The size is checked first so
  // that an empty or short signature is reported as such and not as a failed verification.
  ASSERT_EQ(sig.size(), 256u);
  test::TempDir dir;
  test::write_file(dir.file("data"), kData);
  test::write_file(dir.file("sig"), sig);
  // The openssl command line tool judges the signature, so the check does not depend on the
  // library's own verification. The whole output is compared, so an extra message fails it too.
  const Bytes said = test::run_capture("openssl dgst -sha256 -verify " + fixture_path(pub_file) +
                                       " -signature " + dir.file("sig") + " " + dir.file("data"));
  EXPECT_EQ(std::string(said.begin(), said.end()), "Verified OK\n");
}

std::string token_file(const std::string& home, const std::array<uint8_t, 32>& id) {
  // Has to agree with token_path in the library: the 32-byte id becomes 64 hex digits, and the
  // file sits in .tmp under the home directory.
  return home + "/.tmp/" + test::hex_of(id.data(), id.size()) + ".token";
}

void cache_token(const std::string& home, ravlet_test::Keys& bed, size_t key) {
  // The token comes from the simulated key itself, so the key accepts it later and the child
  // reaches the sign command without a PIN. This has to run before the child starts, and with the
  // same home the child is given.
  const std::array<uint8_t, 16> token = bed.issue_token(key);
  test::write_file(token_file(home, bed.token_id(key)), Bytes(token.begin(), token.end()));
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The device's view of a conversation: taken over from the kernel driver in
// HID mode, just claimed in bulk mode.
Log on_device(bool bulk, const Log& commands) {
  // For a register conversation in HID mode the full log is detach, claim, wink, register 9000,
  // release, attach. Because the logs are compared whole, an interface that is not released or a
  // driver that is not given back fails the test.
  Log log;
  if (!bulk) log.push_back("detach");
  log.push_back("claim");
  log.insert(log.end(), commands.begin(), commands.end());
  log.push_back("release");
  if (!bulk) log.push_back("attach");
  return log;
}

// The parameter is true for bulk mode and false for HID, so each TEST_P runs once per mode. Every
// run has a fresh fixture and thus its own home, so no token carries over from one test to
// another.
class RavletUsb : public testing::TestWithParam<bool> {
 protected:
  // The directory has to exist before cache_token puts a file in it. MakesTheTokenDirectory takes
  // it away again to see the library make it.
  RavletUsb() { std::filesystem::create_directory(home_.file(".tmp")); }
  bool bulk() const { return GetParam(); }
  KeyConfig key(const std::string& name, const std::string& pin = "123456") const {
    // The default PIN is the one most tests type; tests about wrong or blocked PINs pass another,
    // so that a typed "123456" cannot match by accident.
    KeyConfig k = fixture_key(name, pin);
    k.bulk = bulk();
    return k;
  }
  std::string home() const { return home_.path(); }
  // Signs kData in a child with the key that key_a.pub.pem names.
  ravlet_test::Outcome sign_with_key_a(const ravlet_test::Terminal& terminal = {}) const {
    // The body runs in the child and only its result and out text come back; the key's log is read
    // in the parent through bed. Two calls within a test share the home, so the second finds the
    // token the first one cached.
    return ravlet_test::run_child([](std::string& out) { return sign_data("key_a.pub.pem", out); },
                                  terminal, home());
  }

  // Serves as the child's home directory, so the token cache of the user running the tests is
  // neither read nor changed.
  test::TempDir home_;
};

// The generator turns the bool into a readable suffix, so a test is listed as
// Modes/RavletUsb.Name/Bulk or Modes/RavletUsb.Name/Hid.
INSTANTIATE_TEST_SUITE_P(Modes, RavletUsb, testing::Bool(),
                         [](const auto& info) { return info.param ? "Bulk" : "Hid"; });

TEST_P(RavletUsb, SignsWithCachedTokenWithoutPrompt) {
  auto bed = ravlet_test::plug_in({key("key_a")});
  ASSERT_TRUE(bed);
  cache_token(home(), *bed, 0);
  const auto run = sign_with_key_a();
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, 1) << run.err;
  EXPECT_EQ(run.prompts, 0);
  // The number after a command is the status the key answered, 9000 being success. With a usable
  // token in the cache, sign follows info directly and no pin command appears.
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000",
                                            "sign 9000", "lock 0"}));
  // In HID mode the kernel driver was detached for the conversation and has to be bound again
  // afterwards; in bulk mode none is bound.
  EXPECT_EQ(bed->driver_bound(0), !bulk());
  expect_verifies("key_a.pub.pem", run.out);
}

TEST_P(RavletUsb, AsksAgainAfterWrongPinAndCachesTheToken) {
  auto bed = ravlet_test::plug_in({key("key_a", "135790")});
  ASSERT_TRUE(bed);
  const auto run = sign_with_key_a(ravlet_test::typing({"000000", "135790"}));
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, 1) << run.err;
  EXPECT_EQ(run.prompts, 2);
  // The low digit of 63c2 is the number of tries left. After the refusal the info command is sent
  // again before the next PIN, and the lock is held from the first try to the signature.
  EXPECT_EQ(bed->log(0),
            on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000", "pin 63c2",
                               "info 9000", "pin 9000", "sign 9000", "lock 0"}));
  expect_verifies("key_a.pub.pem", run.out);

  struct stat st {};
  const std::string path = token_file(home(), bed->token_id(0));
  // lstat does not follow links, so a symbolic link to a regular file would fail the S_ISREG check
  // below.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 16);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The cached token is the one the key issued: the next signature needs no PIN.
  bed->clear_log(0);
  const auto again = sign_with_key_a();
  EXPECT_EQ(again.result, 1) << again.err;
  EXPECT_EQ(again.prompts, 0);
  // The log was cleared before this run; otherwise the commands of the first signature would stand
  // in front of these.
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000",
                                            "sign 9000", "lock 0"}));
}

TEST_P(RavletUsb, RefusedTokenIsForgottenAndThePinAskedOnce) {
  auto bed = ravlet_test::plug_in({key("key_a", "1234")});
  ASSERT_TRUE(bed);
  const std::string path = token_file(home(), bed->token_id(0));
  // As long as a real token, so its size gives no reason to drop it: it is sent, and it is the key
  // that refuses it.
  const Bytes stale = test::counting(0x40, 16);
  test::write_file(path, stale);
  const auto run = sign_with_key_a(ravlet_test::typing({"1234"}));
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, 1) << run.err;
  EXPECT_EQ(run.prompts, 1);
  // The refused token costs one sign command. The conversation then falls back to info, PIN and a
  // second sign under the same lock, without starting over on the device.
  EXPECT_EQ(bed->log(0),
            on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000", "sign 63ca",
                               "info 9000", "pin 9000", "sign 9000", "lock 0"}));
  // The file now holds the token issued for the PIN, not the refused one.
  const Bytes now = test::read_file(path);
  EXPECT_EQ(now.size(), 16u);
  EXPECT_NE(now, stale);
}

// The key counts the tries down (63 C2, C1, C0) and then blocks (69 83), as a
// real key does; each answer is said on the terminal where the PIN was typed.
TEST_P(RavletUsb, WrongAndBlockedPinsAreSaidOnTheTerminal) {
  auto bed = ravlet_test::plug_in({key("key_a", "135790")});
  ASSERT_TRUE(bed);
  // Three wrong PINs use up the tries, and the fourth is the right one. It is answered 6983 all
  // the same, so the result is -1 even though the correct PIN was typed.
  const auto run = sign_with_key_a(ravlet_test::typing({"000000", "111111", "222222", "135790"}));
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, -1) << run.err;
  EXPECT_EQ(run.prompts, 4);
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000",
                                            "pin 63c2", "info 9000", "pin 63c1", "info 9000",
                                            "pin 63c0", "info 9000", "pin 6983", "lock 0"}));
  size_t at = 0;
  for (const char* said : {"wrong PIN, 2 tries left", "wrong PIN, 1 try left",
                           "wrong PIN, 0 tries left", "the ravlet's PIN is blocked"}) {
    SCOPED_TRACE(said);
    // Each search starts where the last message was found, so the messages must also appear in
    // this order. The position is not moved past the hit, which is harmless because the four texts
    // differ.
    at = run.terminal.find(said, at);
    ASSERT_NE(at, std::string::npos) << run.terminal;
    // These messages belong on the terminal only; finding one on standard error as well is a
    // failure.
    EXPECT_EQ(run.err.find(said), std::string::npos) << run.err;
  }
  // A blocked key stays blocked: the right PIN is refused too, and said so.
  bed->clear_log(0);
  const auto again = sign_with_key_a(ravlet_test::typing({"135790"}));
  EXPECT_EQ(again.result, -1) << again.err;
  EXPECT_NE(again.terminal.find("the ravlet's PIN is blocked"), std::string::npos);
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000",
                                            "pin 6983", "lock 0"}));
}

// The token's directory is made when it is missing, for the user alone.
TEST_P(RavletUsb, MakesTheTokenDirectory) {
  // std::filesystem::remove deletes a directory only when it is empty, which holds here because no
  // token has been cached yet.
  std::filesystem::remove(home_.file(".tmp"));
  auto bed = ravlet_test::plug_in({key("key_a")});
  ASSERT_TRUE(bed);
  const auto run = sign_with_key_a(ravlet_test::typing({"123456"}));
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, 1) << run.err;
  struct stat st {};
  ASSERT_EQ(lstat(home_.file(".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits, so the mode has to be exactly 0700 with
  // none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(test::read_file(token_file(home(), bed->token_id(0))).size(), 16u);
  // So the next signature needs no PIN.
  const auto again = sign_with_key_a();
  EXPECT_EQ(again.result, 1) << again.err;
  EXPECT_EQ(again.prompts, 0);
}

TEST_P(RavletUsb, WaitsForTouchesWithWinks) {
  KeyConfig k = key("key_a");
  // The key answers the first three sign commands with 6985 and the fourth with 9000. Each 6985
  // leads to one "touch.." on standard error, one wink and one repeat of the sign command.
  k.touches = 3;
  auto bed = ravlet_test::plug_in({k});
  ASSERT_TRUE(bed);
  cache_token(home(), *bed, 0);
  const auto run = sign_with_key_a();
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.result, 1) << run.err;
  EXPECT_EQ(occurrences(run.err, "touch.."), 3u) << run.err;
  EXPECT_EQ(bed->log(0),
            on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000", "sign 6985", "wink",
                               "sign 6985", "wink", "sign 6985", "wink", "sign 9000", "lock 0"}));
  expect_verifies("key_a.pub.pem", run.out);
}

TEST_P(RavletUsb, ReadsTheInfoAnswerOfEitherFormat) {
  // The format byte decides where the modulus starts. If it were looked for at the wrong offset,
  // the key would not be recognized as the caller's and no signature would come back. 1 and 0xFF
  // lie on either side of 3.
  for (const uint8_t format : {uint8_t{3}, uint8_t{1}, uint8_t{0xFF}}) {
    SCOPED_TRACE(format);
    KeyConfig k = key("key_a");
    k.format = format;
    auto bed = ravlet_test::plug_in({k});
    ASSERT_TRUE(bed);
    const auto run = sign_with_key_a(ravlet_test::typing({"123456"}));
    EXPECT_EQ(run.result, 1) << run.err;
    EXPECT_EQ(run.prompts, 1);
    expect_verifies("key_a.pub.pem", run.out);
    // Without this the token cached in one round could spare the next one its prompt, and the
    // expected count of 1 would not hold.
    std::filesystem::remove(token_file(home(), bed->token_id(0)));
  }
}

TEST_P(RavletUsb, WalksOnPastARavletThatHoldsAnotherKey) {
  // libusb lists the bus newest device first: the key plugged in last is tried first.
  auto bed = ravlet_test::plug_in({key("key_a"), key("key_b")});
  ASSERT_TRUE(bed);
  cache_token(home(), *bed, 0);
  cache_token(home(), *bed, 1);
  const auto run = sign_with_key_a();
  EXPECT_EQ(run.result, 1) << run.err;
  // Index 1 is key_b, plugged in last and so tried first. Its info answer shows another modulus,
  // so the conversation ends with the lock given back and no sign command, although a token for it
  // is cached.
  EXPECT_EQ(bed->log(1),
            on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000", "lock 0"}));
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000",
                                            "sign 9000", "lock 0"}));
  expect_verifies("key_a.pub.pem", run.out);
}

// A key that answers the sign command with 90 00 and a signature that does
// not verify has not signed: the walk goes on as past a key that does not
// hold the caller's key, and a later honest key gives the signature.
TEST_P(RavletUsb, WalksOnPastAWrongSignature) {
  // The same key as the honest one, so the modulus matches and the walk does get as far as
  // signing; only the signature in the answer is wrong.
  KeyConfig faulty = key("key_a");
  faulty.faults = {{Misbehaviour::kWrongSignature, "sign"}};
  const Log signs = {"wink", "lock 100", "select 9000", "info 9000", "sign 9000", "lock 0"};
  const struct {
    const char* name;
    std::vector<KeyConfig> keys;  // the last one is tried first
    int result;
  } cases[] = {
      {"only that key", {faulty}, -1},
      {"an honest key next", {key("key_a"), faulty}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bed = ravlet_test::plug_in(c.keys);
    ASSERT_TRUE(bed);
    for (size_t i = 0; i < c.keys.size(); ++i) cache_token(home(), *bed, i);
    const auto run = sign_with_key_a();
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.result, c.result) << run.err;
    // Every plugged-in key must show the full conversation: the faulty one is asked once, not
    // retried, and is unlocked and released like the honest one.
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(bed->log(i), on_device(bulk(), signs));
    if (c.result == 1) {
      expect_verifies("key_a.pub.pem", run.out);
    } else {
      // The bytes the faulty key returned must not reach the caller, even though the command
      // itself was answered with 9000.
      EXPECT_TRUE(run.out.empty());
    }
  }
}

// Each device is driven in its own mode: what the first one needed (a
// detached driver, HID reports) does not carry over to the next.
TEST(RavletUsbMixed, EachRavletOfTheWalkInItsOwnMode) {
  for (const bool first_bulk : {false, true}) {
    SCOPED_TRACE(first_bulk ? "bulk, then HID" : "HID, then bulk");
    // The holder of the caller's key is plugged in first and so tried second. first_bulk is
    // therefore the mode of key_b, and the holder gets the opposite one.
    KeyConfig holder = fixture_key("key_a"), other = fixture_key("key_b");
    holder.bulk = !first_bulk;
    other.bulk = first_bulk;
    test::TempDir home;
    std::filesystem::create_directory(home.file(".tmp"));
    auto bed = ravlet_test::plug_in({holder, other});  // the last one is tried first
    ASSERT_TRUE(bed);
    cache_token(home.path(), *bed, 0);
    const auto run = ravlet_test::run_child(
        [](std::string& out) { return sign_data("key_a.pub.pem", out); }, {}, home.path());
    EXPECT_EQ(run.result, 1) << run.err;
    EXPECT_EQ(bed->log(1),
              on_device(first_bulk, {"wink", "lock 100", "select 9000", "info 9000", "lock 0"}));
    EXPECT_EQ(bed->log(0), on_device(!first_bulk, {"wink", "lock 100", "select 9000", "info 9000",
                                                   "sign 9000", "lock 0"}));
    // Only the HID device has a kernel driver to give back: with first_bulk that is the holder at
    // index 0, otherwise the other key at index 1.
    EXPECT_TRUE(bed->driver_bound(first_bulk ? 0 : 1));
    expect_verifies("key_a.pub.pem", run.out);
  }
}

TEST_P(RavletUsb, FailsWhenNoRavletHoldsTheKey) {
  auto bed = ravlet_test::plug_in({key("key_b")});
  ASSERT_TRUE(bed);
  const auto run = sign_with_key_a(ravlet_test::typing({"123456"}));
  EXPECT_EQ(run.result, -1) << run.err;
  // A PIN was ready to be typed, yet none may be asked for: the modulus is compared before the
  // prompt, so the user never types a PIN for a key that cannot help.
  EXPECT_EQ(run.prompts, 0);
  EXPECT_EQ(bed->log(0),
            on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000", "lock 0"}));
}

TEST_P(RavletUsb, StoresAKeyThatSignsAfterwards) {
  auto bed = ravlet_test::plug_in({key("key_a")});
  ASSERT_TRUE(bed);
  const auto store =
      ravlet_test::run_child([](std::string&) { return store_key_of("key_e3.pem"); }, {}, home());
  EXPECT_EQ(store.result, 0) << store.err;
  // Storing sends seven parts, 0 to 6, under one lock, and needs neither a wink nor a PIN.
  EXPECT_EQ(bed->log(0),
            on_device(bulk(), {"lock 100", "select 9000", "keypart 0 9000", "keypart 1 9000",
                               "keypart 2 9000", "keypart 3 9000", "keypart 4 9000",
                               "keypart 5 9000", "keypart 6 9000", "lock 0"}));
  const ossl::Pkey pub = read_key("key_e3.pub.pem", false);
  ASSERT_TRUE(pub);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), "n", &n), 1);
  // EVP_PKEY_get_bn_param allocates the number, and the wrapper takes it over so that it is freed
  // on every way out of the test.
  const ossl::SecureBignum modulus(n);
  Bytes expected(256);
  // Padded on the left to 256 bytes, so it can be compared byte by byte with the modulus the key
  // reports.
  BN_bn2binpad(modulus.get(), expected.data(), 256);
  EXPECT_EQ(bed->modulus(0), expected);

  // No token is cached in this home yet, so the signature asks for the PIN. It shows that the
  // stored key really works and not just that its modulus arrived.
  const auto run =
      ravlet_test::run_child([](std::string& out) { return sign_data("key_e3.pub.pem", out); },
                             ravlet_test::typing({"123456"}), home());
  EXPECT_EQ(run.result, 1) << run.err;
  expect_verifies("key_e3.pub.pem", run.out);
}

TEST_P(RavletUsb, RefusesToStoreAThreeByteExponent) {
  auto bed = ravlet_test::plug_in({key("key_a")});
  ASSERT_TRUE(bed);
  const Bytes before = bed->modulus(0);
  const auto store =
      ravlet_test::run_child([](std::string&) { return store_key_of("key_b.pem"); }, {}, home());
  EXPECT_EQ(store.result, 1) << store.err;
  // Parts 0 to 5 go out as usual, but part 6, with which the successful store above ends, is never
  // sent. The key therefore keeps its old modulus, as checked below.
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"lock 100", "select 9000", "keypart 0 9000",
                                            "keypart 1 9000", "keypart 2 9000", "keypart 3 9000",
                                            "keypart 4 9000", "keypart 5 9000", "lock 0"}));
  EXPECT_EQ(bed->modulus(0), before);
}

// GCC 12 at -O3 takes the strings of these aggregate case tables for
// uninitialized (every member has an initializer): a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// store_key: -1 when the lock or the select exchange fails, 1 for every
// other failure; the first refused part ends it, and the lock is given back.
TEST_P(RavletUsb, StoringAKeyEndsAtTheFirstFailure) {
  struct Case {
    const char* name;
    Fault fault;
    int result;
    Log commands;
  };
  // The log holds the status the key gave, not what arrived. In "select lost" the key logs 9000
  // but its answer comes on the wrong channel, so the library sees a failed exchange and returns
  // -1; in "select refused" the 6a82 arrives and the result is 1.
  const Case cases[] = {
      {"lock refused", {Misbehaviour::kStatus, "lock", 0x6F00}, -1, {"lock 100", "lock 0"}},
      {"select lost",
       {Misbehaviour::kWrongChannel, "select"},
       -1,
       {"lock 100", "select 9000", "lock 0"}},
      {"select refused",
       {Misbehaviour::kStatus, "select", 0x6A82},
       1,
       {"lock 100", "select 6a82", "lock 0"}},
      {"part refused",
       {Misbehaviour::kStatus, "keypart 2", 0x6A80},
       1,
       {"lock 100", "select 9000", "keypart 0 9000", "keypart 1 9000", "keypart 2 6a80", "lock 0"}},
      {"part lost",
       {Misbehaviour::kWrongCommand, "keypart 4"},
       1,
       {"lock 100", "select 9000", "keypart 0 9000", "keypart 1 9000", "keypart 2 9000",
        "keypart 3 9000", "keypart 4 9000", "lock 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyConfig k = key("key_a");
    k.faults = {c.fault};
    auto bed = ravlet_test::plug_in({k});
    ASSERT_TRUE(bed);
    const auto store =
        ravlet_test::run_child([](std::string&) { return store_key_of("key_e3.pem"); }, {}, home());
    ASSERT_TRUE(store.finished) << store.err;
    EXPECT_EQ(store.result, c.result) << store.err;
    EXPECT_EQ(bed->log(0), on_device(bulk(), c.commands));
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The answers to winks are not looked at, also in the touch loop.
TEST_P(RavletUsb, WinkAnswersAreIgnored) {
  KeyConfig k = key("key_a");
  // One touch gives the conversation two winks, one at the start and one after the 6985, so an
  // answer that is wrongly looked at would show in either place.
  k.touches = 1;
  k.faults = {{Misbehaviour::kStatus, "wink", 0x6F00}, {Misbehaviour::kWrongCommand, "wink"}};
  auto bed = ravlet_test::plug_in({k});
  ASSERT_TRUE(bed);
  cache_token(home(), *bed, 0);
  const auto run = sign_with_key_a();
  EXPECT_EQ(run.result, 1) << run.err;
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000",
                                            "sign 6985", "wink", "sign 9000", "lock 0"}));
  expect_verifies("key_a.pub.pem", run.out);
}

TEST_P(RavletUsb, RegisterDigestIsTheHashOfTheWholeAnswer) {
  auto bed = ravlet_test::plug_in({key("key_a")});
  ASSERT_TRUE(bed);
  const auto run = ravlet_test::run_child(register_digest_into, {}, home());
  EXPECT_EQ(run.result, 0) << run.err;
  EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", "register 9000"}));
  const Bytes answer = bed->register_answer(0);
  // More than two bytes means there is content besides a status word, so the digest compared below
  // is not the hash of a bare status.
  ASSERT_GT(answer.size(), 2u);
  uint8_t expected[32];
  unsigned n = 0;
  EVP_Digest(answer.data(), answer.size(), expected, &n, EVP_sha256(), nullptr);
  EXPECT_EQ(run.out, std::string(reinterpret_cast<const char*>(expected), 32));
}

TEST_P(RavletUsb, RegisterDigestRefusedOrLost) {
  struct Case {
    const char* name;
    Fault fault;
    int result;
    const char* logged;
  };
  // A refusal that arrives gives 1, a lost or malformed answer -1. In the last two cases the key
  // itself logs 9000, since only the delivery of its answer is disturbed.
  const Case cases[] = {
      {"refused", {Misbehaviour::kStatus, "register", 0x6985}, 1, "register 6985"},
      {"wrong channel", {Misbehaviour::kWrongChannel, "register"}, -1, "register 9000"},
      {"oversize", {Misbehaviour::kOversizeLength, "register"}, -1, "register 9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyConfig k = key("key_a");
    k.faults = {c.fault};
    auto bed = ravlet_test::plug_in({k});
    ASSERT_TRUE(bed);
    const auto run = ravlet_test::run_child(register_digest_into, {}, home());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.result, c.result) << run.err;
    EXPECT_EQ(bed->log(0), on_device(bulk(), {"wink", c.logged}));
  }
}

TEST_P(RavletUsb, WithoutAPinThereIsNoPinCommand) {
  struct Case {
    const char* name;
    ravlet_test::Terminal terminal;
    const char* message;
  };
  const Case cases[] = {
      {"no terminal", ravlet_test::no_terminal(), "cannot read PIN: no terminal"},
      {"end of file at the prompt", ravlet_test::typing({}), "cannot read PIN: end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bed = ravlet_test::plug_in({key("key_a")});
    ASSERT_TRUE(bed);
    const auto run = ravlet_test::run_child(
        [](std::string& out) { return sign_on_first_device("key_a.pub.pem", out); }, c.terminal,
        home());
    ASSERT_TRUE(run.finished) << run.err;
    // A missing PIN is no transport failure, so the result is 0. The lock is still given back, and
    // the log shows no pin command.
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(bed->log(0),
              on_device(bulk(), {"wink", "lock 100", "select 9000", "info 9000", "lock 0"}));
  }
}

// GCC 12 at -O3 takes the strings of these aggregate case tables for
// uninitialized (every member has an initializer): a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Every way the key can answer wrongly ends the conversation with -1
// (transport) or 0 (refused), and nothing else: no crash, no hang, no signature.
TEST_P(RavletUsb, MisbehavingKeyEndsTheConversation) {
  using enum Misbehaviour;
  // Sequence numbers, continuations and reports exist only in HID framing, and the short bulk
  // frame only in bulk mode, so those faults run in one mode each.
  enum Modes { kBoth, kHidOnly, kBulkOnly };
  enum Start { kToken, kPin };  // a cached token reaches the sign command without a PIN
  struct Case {
    const char* name;
    Fault fault;
    Modes modes;
    Start start;
    int result;
    Log commands;
  };
  // These logs end in 9000 although the case fails: the key carried out the command and the fault
  // spoils only its answer. Nothing but lock 0 may follow.
  const Log to_select = {"wink", "lock 100", "select 9000", "lock 0"};
  const Log to_info = {"wink", "lock 100", "select 9000", "info 9000", "lock 0"};
  const Log to_sign = {"wink", "lock 100", "select 9000", "info 9000", "sign 9000", "lock 0"};
  const Log to_pin = {"wink", "lock 100", "select 9000", "info 9000", "pin 9000", "lock 0"};
  // wink, lock 100, select, info, then these, then lock 0
  auto after_info = [](const char* last) {
    return Log{"wink", "lock 100", "select 9000", "info 9000", last, "lock 0"};
  };
  // The lock command is logged without a status, so a refused lock looks like an accepted one
  // here; what shows the refusal is that no select follows.
  const Log to_lock = {"wink", "lock 100", "lock 0"};
  const Log select_refused = {"wink", "lock 100", "select 6a82", "lock 0"};
  const Log info_refused = {"wink", "lock 100", "select 9000", "info 6f00", "lock 0"};
  // A damaged frame gives -1, while an intact answer that is too short or carries another status
  // gives 0; a refused lock counts as -1. The status 9001 shares its first byte with 9000, so both
  // bytes have to be compared.
  const Case cases[] = {
      {"wrong channel", {kWrongChannel, "info"}, kBoth, kToken, -1, to_info},
      {"wrong command", {kWrongCommand, "select"}, kBoth, kToken, -1, to_select},
      {"lock refused", {kStatus, "lock", 0x6F00}, kBoth, kToken, -1, to_lock},
      {"oversize length", {kOversizeLength, "info"}, kBoth, kToken, -1, to_info},
      {"oversize sign", {kOversizeLength, "sign"}, kBoth, kToken, -1, to_sign},
      {"sequence gap", {kSequenceGap, "info"}, kHidOnly, kToken, -1, to_info},
      {"foreign continuation", {kForeignContinuation, "sign"}, kHidOnly, kToken, -1, to_sign},
      {"short report", {kShortReport, "select"}, kHidOnly, kToken, -1, to_select},
      {"short bulk frame", {kShortFrame, "info"}, kBulkOnly, kToken, -1, to_info},
      {"short info", {kShortAnswer, "info"}, kBoth, kToken, 0, to_info},
      {"short pin answer", {kShortAnswer, "pin"}, kBoth, kPin, 0, to_pin},
      {"short signature", {kShortAnswer, "sign"}, kBoth, kToken, 0, to_sign},
      {"wrong signature", {kWrongSignature, "sign"}, kBoth, kToken, 0, to_sign},
      {"select refused", {kStatus, "select", 0x6A82}, kBoth, kToken, 0, select_refused},
      {"info refused", {kStatus, "info", 0x6F00}, kBoth, kToken, 0, info_refused},
      {"pin blocked", {kStatus, "pin", 0x6983}, kBoth, kPin, 0, after_info("pin 6983")},
      {"sign refused", {kStatus, "sign", 0x6A80}, kBoth, kToken, 0, after_info("sign 6a80")},
      {"sign: other status", {kStatus, "sign", 0x9001}, kBoth, kToken, 0, after_info("sign 9001")},
  };
  for (const Case& c : cases) {
    if ((c.modes == kHidOnly && bulk()) || (c.modes == kBulkOnly && !bulk())) continue;
    SCOPED_TRACE(c.name);
    KeyConfig k = key("key_a");
    k.faults = {c.fault};
    auto bed = ravlet_test::plug_in({k});
    ASSERT_TRUE(bed);
    if (c.start == kToken) cache_token(home(), *bed, 0);
    // The PIN is offered in every case, also with a cached token. A sign refused with 6a80 must
    // still end the conversation: unlike the 63ca of a stale token, it does not lead to a prompt.
    const auto run = ravlet_test::run_child(
        [](std::string& out) { return sign_on_first_device("key_a.pub.pem", out); },
        ravlet_test::typing({"123456"}), home());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.result, c.result) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(bed->log(0), on_device(bulk(), c.commands));
    // The cases share one home. A token left behind would let a later kPin case go straight to the
    // sign command and miss the pin fault; removing a file that does not exist is no error.
    std::filesystem::remove(token_file(home(), bed->token_id(0)));
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A key pulled out at any transfer of the conversation ends it with -1 and
// the caller goes on: nothing waits for the missing key.
TEST_P(RavletUsb, UnplugAtAnyTransferGivesMinusOne) {
  // wink, lock, select, info and sign: one OUT and one IN transfer each in
  // bulk mode; the info and sign answers span several reports in HID mode.
  const int transfers = bulk() ? 10 : 2 + 2 + 2 + 1 + 8 + 5 + 5;
  // HID mode gives 25 positions: two transfers each for wink, lock and select, one out and eight
  // in for info, five out and five in for sign. The closing lock 0 is not counted.
  for (int at = 1; at <= transfers; ++at) {
    SCOPED_TRACE(at);
    KeyConfig k = key("key_a");
    // The last field is the number of the transfer at which the key disappears, counted from 1.
    k.faults = {{Misbehaviour::kUnplug, "", 0, at}};
    auto bed = ravlet_test::plug_in({k});
    ASSERT_TRUE(bed);
    cache_token(home(), *bed, 0);
    const auto run = ravlet_test::run_child(
        [](std::string& out) { return sign_on_first_device("key_a.pub.pem", out); }, {}, home());
    ASSERT_TRUE(run.finished) << run.err;
    // Not -101: even when the very first transfer fails, open() has already succeeded.
    EXPECT_EQ(run.result, -1) << run.err;
    const Log log = bed->log(0);
    // Shows that the fault really struck. If the conversation had fewer transfers than assumed,
    // the key would never be pulled and this check would fail.
    EXPECT_NE(std::find(log.begin(), log.end(), "unplug"), log.end());
  }
}

}  // namespace
