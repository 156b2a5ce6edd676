// PublicKey against independent peers: signatures and OAEP checked with the
// openssl command, Montgomery constants computed again with Python's
// integers, C printouts compared byte for byte.

#include "imagelib/crypto/publickey.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imagelib/crypto/key_file.h"
#include "imagelib/crypto/ossl.h"
#include "imagelib/ravlet/ravlet_signer.h"
#include "imagelib/sys/verbose.h"
#include "tests/helpers/random_bytes.h"
#include "tests/helpers/rsa_ref.h"
#include "tests/support/test_util.h"

namespace {

using rsa_ref::bn_hex;
using rsa_ref::key_file;
using rsa_ref::modulus_hex;
using rsa_ref::py;
using test::Bytes;
using test::random_bytes;
using test::TempDir;
using test::write_file;

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Hands back an owning pointer, so a test may pass get() on freely but must not free it. A test
// that lets PublicKey::sign swap the pointer gives it a separate raw slot, which leaves this owner
// in place.
Bignum bn_from_hex(const std::string& hex) {
  // BN_hex2bn allocates a new BIGNUM only when the pointer it is given is null; otherwise it would
  // write into an existing one.
  BIGNUM* v = nullptr;
  BN_hex2bn(&v, hex.c_str());
  return Bignum(v, BN_free);
}

struct Output {
  std::string out, err;
};

// Runs fn with both streams redirected and returns what it printed. GoogleTest allows one capture
// of a stream at a time, so fn must not start its own. Results other than text leave fn through
// variables it captures by reference.
Output capture(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// --- Loading -----------------------------------------------------------------------------------

struct LoadCase {
  // Bare file name; the test turns it into a path with key_file.
  const char* file;
  bool verbose_on;
  bool ok;
  // Modulus length in 32-bit words, such as 2048 / 32 = 64. It is compared only when ok is true.
  unsigned nwords;
  const char* err;  // "%s" for the path
};

// The two rsa3072_pub.pem rows differ only in the verbose flag: the notice about a public-only key
// is verbose output, while the load failures further down are reported with the flag off.
const LoadCase kLoadCases[] = {
    {"rsa2048.pem", true, true, 64, ""},
    {"rsa3072.pem", true, true, 96, ""},
    {"rsa3072_pub.pem", true, true, 96,
     "PublicKey: read public key only, assuming ravlet for signing..\n"},
    {"rsa3072_pub.pem", false, true, 96, ""},
    // A key that is not RSA loads but is no key for this class.
    {"p256_a.pem", true, false, 0, ""},
    {"p256_a_pub.pem", false, false, 0, ""},
    {"missing.pem", false, false, 0, "PublicKey: failed to load RSA key from '%s'\n"},
    {"make_keys.sh", false, false, 0, "PublicKey: failed to load RSA key from '%s'\n"},
    // Private keys whose parts do not fit together are refused as they load.
    {"rsa2048_d_flipped.pem", false, false, 0,
     "PublicKey: '%s': the RSA key's parts do not fit together\n"},
    {"rsa2048_e_even.pem", false, false, 0,
     "PublicKey: '%s': the RSA key's parts do not fit together\n"},
    {"rsa2048_e_zero.pem", false, false, 0,
     "PublicKey: '%s': the RSA key's parts do not fit together\n"},
    {"rsa2048_e_huge.pem", false, false, 0,
     "PublicKey: '%s': the RSA key's parts do not fit together\n"},
    // Every part fits, only the exponent is larger than n: it loads (and cannot sign).
    {"rsa2048_e_over_n.pem", false, true, 64, ""},
};

class LoadTest : public testing::TestWithParam<LoadCase> {};

// The constructor does the loading and the printing, so the capture has to start before the key is
// built.
TEST_P(LoadTest, ResultAndMessage) {
  const LoadCase& c = GetParam();
  const std::string path = key_file(c.file);
  verbose = c.verbose_on;
  testing::internal::CaptureStderr();
  PublicKey key(path);
  std::string err = testing::internal::GetCapturedStderr();
  // The flag is global. It is cleared before the first expectation so that later tests in this
  // process, which expect an empty stderr, do not inherit it.
  verbose = false;
  std::string expected = c.err;
  // The table cannot know the directory of the key files, so the path is filled in here. A row
  // without the placeholder is compared as it stands.
  if (const size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
  EXPECT_EQ(err, expected);
  EXPECT_EQ(key.ok(), c.ok);
  if (c.ok) {
    EXPECT_EQ(key.nwords(), c.nwords);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadTest, testing::ValuesIn(kLoadCases));

// Without an RSA key every operation fails with its own failure value and the
// same single line, and prints nothing on standard output.
TEST(NoKey, EveryOperationFailsWithOneLine) {
  const Bytes in = random_bytes(32, 1);
  uint8_t out[512];
  uint32_t words[4] = {1, 2, 3, 4};
  Bignum value = bn_from_hex("1234");
  // One operation reduced to a long, so that functions with different return types can share a
  // loop. For the print functions the lambda returns a fixed 0, and their real check is the
  // captured output.
  struct Op {
    const char* name;
    std::function<long(PublicKey&)> run;
    long failure;
  };
  const Op ops[] = {
      {"nwords", [](PublicKey& k) { return static_cast<long>(k.nwords()); }, 0},
      {"public_exponent", [](PublicKey& k) { return static_cast<long>(k.public_exponent()); }, 0},
      {"n0inv", [](PublicKey& k) { return static_cast<long>(k.n0inv()); }, 0},
      {"negative_inverse",
       [&](PublicKey& k) {
         k.negative_inverse(32, value.get());
         return BN_is_zero(value.get()) ? 0L : 1L;
       },
       0},
      {"modulus_words",
       [&](PublicKey& k) {
         // The OR of the four words is zero only if each of them is zero, so one number checks the
         // whole array.
         k.modulus_words(words, 4);
         return static_cast<long>(words[0] | words[1] | words[2] | words[3]);
       },
       0},
      {"print_number",
       [&](PublicKey& k) {
         k.print_number("x", 4, value.get(), 1);
         return 0L;
       },
       0},
      {"print_bytes",
       [&](PublicKey& k) {
         k.print_bytes("x", 4, in.data(), 32, 1);
         return 0L;
       },
       0},
      {"print_modulus",
       [](PublicKey& k) {
         k.print_modulus("x", 0);
         return 0L;
       },
       0},
      {"print_rr",
       [](PublicKey& k) {
         k.print_rr("x");
         return 0L;
       },
       0},
      {"print_n0inv256",
       [](PublicKey& k) {
         k.print_n0inv256("x");
         return 0L;
       },
       0},
      {"encrypt", [&](PublicKey& k) { return static_cast<long>(k.encrypt(in.data(), 32, out)); },
       -1},
      {"decrypt", [&](PublicKey& k) { return static_cast<long>(k.decrypt(in.data(), 32, out)); },
       -1},
      {"sign_raw",
       [&](PublicKey& k) {
         // The slot starts at the test's own value. If the call replaced the pointer, 99 is
         // returned, which matches no failure value, so the row checks the result and the
         // untouched slot together.
         BIGNUM* slot = value.get();
         const int r = k.sign_raw(in.data(), 32, &slot);
         return slot == value.get() ? static_cast<long>(r) : 99L;
       },
       0},
      {"sign",
       [&](PublicKey& k) {
         // Without an RSA key sign fails with 0, the same value as sign_raw, and must leave the
         // caller's pointer alone.
         BIGNUM* slot = value.get();
         const int r = k.sign(in.data(), 32, &slot);
         return slot == value.get() ? static_cast<long>(r) : 99L;
       },
       0},
      {"store_in_ravlet", [](PublicKey& k) { return static_cast<long>(store_in_ravlet(k)); }, -1},
  };
  // Two ways to have no RSA key: a file that loads but holds an elliptic curve key, and a file
  // that is not there. Both must look the same to the caller.
  for (const char* file : {"p256_a.pem", "missing.pem"}) {
    const auto key_held = rsa_ref::quiet_key(file);
    PublicKey& key = *key_held;
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(file) + " " + op.name);
      long result = 0;
      const Output o = capture([&] { result = op.run(key); });
      EXPECT_EQ(result, op.failure);
      EXPECT_EQ(o.out, "");
      // An exact match, so an operation that uses other operations internally must not report the
      // missing key twice.
      EXPECT_EQ(o.err, "PublicKey: no RSA key\n");
    }
  }
}

// --- Montgomery constants and words ------------------------------------------------------------

struct KeyCase {
  const char* pub;
  unsigned nwords;
  unsigned long e;
};

// The word counts are the key size divided by 32, from 1024 / 32 = 32 up to 4096 / 32 = 128. The
// row with exponent 3 makes sure that public_exponent reads the key instead of returning the usual
// 65537.
const KeyCase kKeys[] = {
    {"rsa1024_pub.pem", 32, 65537}, {"rsa2048_pub.pem", 64, 65537},  {"rsa2048_e3_pub.pem", 64, 3},
    {"rsa3072_pub.pem", 96, 65537}, {"rsa4096_pub.pem", 128, 65537},
};

class ConstantsTest : public testing::TestWithParam<KeyCase> {};

// Compares each constant with a value computed from the modulus alone, so a mistake in PublicKey's
// big number arithmetic cannot also hide in the expected value.
TEST_P(ConstantsTest, MatchPythonIntegers) {
  const KeyCase& c = GetParam();
  const auto key_held = rsa_ref::quiet_key(c.pub);
  PublicKey& key = *key_held;
  ASSERT_TRUE(key.ok());
  const std::string n = modulus_hex(key_file(c.pub));
  EXPECT_EQ(key.nwords(), c.nwords);
  EXPECT_EQ(key.public_exponent(), c.e);

  // Two words more than the modulus needs, filled with a pattern, so the zeros expected above the
  // modulus must have been written by modulus_words.
  std::vector<uint32_t> words(c.nwords + 2, 0xDEADBEEF);
  key.modulus_words(words.data(), words.size());
  EXPECT_EQ(words[c.nwords], 0u);
  EXPECT_EQ(words[c.nwords + 1], 0u);
  // n0inv is the negative inverse of the lowest modulus word, so their product is -1 mod 2^32.
  // With a lowest word of 3, for example, n0inv would be 0x55555555, and 3 * 0x55555555 =
  // 0xFFFFFFFF.
  EXPECT_EQ(static_cast<uint32_t>(key.n0inv() * words[0]), 0xFFFFFFFFu);
  char n0[16];
  snprintf(n0, sizeof n0, "%x", key.n0inv());
  EXPECT_EQ(n0, py("n0inv " + n + " 32"));

  // negative_inverse writes its result into a BIGNUM the caller already owns, so v has to exist
  // before the call.
  Bignum v = bn_from_hex("0");
  key.negative_inverse(256, v.get());
  EXPECT_EQ(bn_hex(v.get()), py("n0inv " + n + " 256"));

  EXPECT_EQ(capture([&] { key.print_rr("rr"); }).out, py("rr " + n + " rr"));
  EXPECT_EQ(capture([&] { key.print_n0inv256("n0inv256"); }).out,
            py("n0inv256 " + n + " n0inv256"));
  // Always 96 words, zero above a shorter modulus; a longer one loses its top.
  EXPECT_EQ(capture([&] { key.print_modulus("mod", 1); }).out, py("carray " + n + " mod 96"));
}

INSTANTIATE_TEST_SUITE_P(Keys, ConstantsTest, testing::ValuesIn(kKeys));

// A file can hold an even modulus, which has no Montgomery constant: the
// constants say so instead of printing a wrong value.
TEST(EvenModulus, HasNoMontgomeryConstant) {
  const auto key_held = rsa_ref::quiet_key("rsa_even_pub.pem");
  PublicKey& key = *key_held;
  // An even modulus does not make the load fail; it shows only when a constant is asked for. Only
  // odd numbers have an inverse modulo a power of two.
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.n0inv(), 0u);
  // Starts non-zero, so the zero expected below must come from negative_inverse and not from an
  // untouched value.
  Bignum v = bn_from_hex("55");
  key.negative_inverse(256, v.get());
  EXPECT_TRUE(BN_is_zero(v.get()));
  const Output o = capture([&] { key.print_n0inv256("x"); });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "PublicKey: modulus has no inverse mod 2^256\n");
}

// The one check of a modulus for the signatures' Montgomery form, on a key
// as loaded and on a PublicKey; an even modulus is named before a long one.
TEST(ModulusRefusal, EachKeyWithItsReason) {
  const std::string above_3072_even = "1" + std::string(3100 / 4, '0');  // 2^3100
  // 767 zeros between two ones make 769 hex digits, that is 16^768 + 1 = 2^3072 + 1. This is the
  // smallest odd number of 3073 bits, one bit over the longest modulus that fits.
  const std::string above_3072_odd = "1" + std::string(3072 / 4 - 1, '0') + "1";
  const struct {
    const char* name;
    // A function that makes the key instead of a key, because the loop moves each key into a
    // PublicKey and so needs one of its own.
    std::function<ossl::Pkey()> key;
    ModulusRefusal refusal;
  } cases[] = {
      {"2048 bits", [] { return load_pem_key_file(key_file("rsa2048.pem")).key; },
       ModulusRefusal::kFits},
      {"3072 bits", [] { return load_pem_key_file(key_file("rsa3072_pub.pem")).key; },
       ModulusRefusal::kFits},
      {"4096 bits", [] { return load_pem_key_file(key_file("rsa4096_pub.pem")).key; },
       ModulusRefusal::kTooLong},
      {"3073 bits", [&] { return rsa_ref::public_key(above_3072_odd, "10001"); },
       ModulusRefusal::kTooLong},
      {"even", [] { return load_pem_key_file(key_file("rsa_even_pub.pem")).key; },
       ModulusRefusal::kEven},
      {"even and long", [&] { return rsa_ref::public_key(above_3072_even, "10001"); },
       ModulusRefusal::kEven},
      {"P-256", [] { return load_pem_key_file(key_file("p256_a.pem")).key; },
       ModulusRefusal::kNoModulus},
      {"none", [] { return ossl::Pkey(); }, ModulusRefusal::kNoModulus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ossl::Pkey key = c.key();
    // Only the last row may have a null key. Without this check a file that failed to load would
    // also answer kNoModulus, and the P-256 row would pass for the wrong reason.
    ASSERT_EQ(key == nullptr, std::string(c.name) == "none");
    // Has to come before the move below, which leaves key empty.
    EXPECT_EQ(rsa_modulus_refusal(key.get()), c.refusal);
    const PublicKey held(std::move(key));
    EXPECT_EQ(held.modulus_refusal(), c.refusal);
  }
}

struct WordsCase {
  const char* hex;
  size_t count;
  std::vector<uint32_t> words;
};

// The twelve byte value is three words, lowest first: 0x090a0b0c, 0x05060708, 0x01020304. A count
// of 5 adds two zero words, and a count of 2 drops the top word 0x01020304 without any error.
TEST(ToWords, LeastSignificantFirstZeroFilledAndCut) {
  const WordsCase cases[] = {
      {"0102030405060708090a0b0c", 3, {0x090a0b0c, 0x05060708, 0x01020304}},
      {"0102030405060708090a0b0c", 5, {0x090a0b0c, 0x05060708, 0x01020304, 0, 0}},
      {"0102030405060708090a0b0c", 2, {0x090a0b0c, 0x05060708}},
      {"ff", 2, {0xff, 0}},
      {"0", 3, {0, 0, 0}},
      {"0102", 0, {}},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.hex);
    Bignum v = bn_from_hex(c.hex);
    // One word more than count serves as a guard. It also keeps the buffer non-empty for the row
    // with count 0.
    std::vector<uint32_t> out(c.count + 1, 0xDEADBEEF);
    to_words(out.data(), c.count, v.get());
    EXPECT_EQ(out.back(), 0xDEADBEEFu);  // nothing past count
    out.pop_back();
    EXPECT_EQ(out, c.words);
  }
}

// --- C printouts -------------------------------------------------------------------------------

struct StyleCase {
  int style;
  // Number of 32-bit words to print. The value has three, so 4 shows the zero fill and 2 the cut.
  size_t count;
  const char* text;  // "%n" for this key's n0inv word
};

// Styles 0 and 2 put n0inv in front, and 2 also ends with the exponent, hence the sizes 4 + 1 and
// 4 + 2. Style 4 prints bytes from the lowest up in upper case, style 5 from the highest down in
// lower case, and style 5 prints the lowest word even for a count of 0. The styles 6 and -1 print
// the words and the closing brace but no opening.
const StyleCase kStyles[] = {
    {0, 4, "const uint32_t v[4 + 1] = {%n, 0x090a0b0c, 0x05060708, 0x01020304, 0x00000000};\n"},
    {1, 4, "const uint32_t v[4] = {0x090a0b0c, 0x05060708, 0x01020304, 0x00000000};\n"},
    {1, 2, "const uint32_t v[2] = {0x090a0b0c, 0x05060708};\n"},
    {2, 4,
     "const uint32_t v[4 + 2] = {%n, 0x090a0b0c, 0x05060708, 0x01020304, 0x00000000, 65537};\n"},
    {3, 4, "{0x090a0b0c, 0x05060708, 0x01020304, 0x00000000}"},
    {3, 0, "{}"},
    {4, 4, "0C0B0A09080706050403020100000000}"},
    {5, 4,
     "00000000010203040506070809"
     "0a0b0c}"},
    {5, 0, "090a0b0c}"},
    {6, 4, "0x090a0b0c, 0x05060708, 0x01020304, 0x00000000};\n"},
    {-1, 3, "0x090a0b0c, 0x05060708, 0x01020304};\n"},
};

// A public key of rsa2048.pem's modulus with the exponent given in hex.
std::unique_ptr<PublicKey> key_with_exponent(const std::string& e_hex) {
  // The modulus is a real one and only the exponent varies, so a refusal can come only from the
  // exponent.
  ossl::Pkey key = rsa_ref::public_key(modulus_hex(key_file("rsa2048_pub.pem")), e_hex);
  return key ? std::make_unique<PublicKey>(std::move(key)) : nullptr;
}

// Style 2 ends with the exponent as one more uint32_t: exactly, or not at all.
TEST(PrintNumber, StyleTwoExponentExactlyOrRefused) {
  const struct {
    const char* e_hex;
    const char* last;  // the array's last number, or null when refused
    const char* err;
  } cases[] = {
      {"3", "3", ""},
      {"10001", "65537", ""},
      {"FFFFFFFF", "4294967295", ""},
      {"100000001", nullptr,
       "PublicKey: public exponent of 33 bits does not fit style 2's 32-bit word\n"},
      {"10000000000000001", nullptr,
       "PublicKey: public exponent of 65 bits does not fit style 2's 32-bit word\n"},
  };
  // Exactly two words, so a count of 2 neither pads nor cuts and the exponent is the only thing
  // that differs between rows.
  const Bignum value = bn_from_hex("0102030405060708");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e_hex);
    const auto key = key_with_exponent(c.e_hex);
    ASSERT_TRUE(key && key->ok());
    const Output o = capture([&] { key->print_number("v", 2, value.get(), 2); });
    EXPECT_EQ(o.err, c.err);
    // A refusal must leave standard output empty, so the exponent has to be checked before the
    // start of the array is printed. 100000001 in hex is 2^32 + 1; cut to 32 bits it would appear
    // as a believable 1.
    if (c.last == nullptr) {
      EXPECT_EQ(o.out, "");
      continue;
    }
    char n0[16];
    // Eight digits with leading zeros, as the array prints its words. The constants test uses
    // plain %x because it compares with Python's output.
    snprintf(n0, sizeof n0, "0x%08x", key->n0inv());
    EXPECT_EQ(o.out, std::string("const uint32_t v[2 + 2] = {") + n0 +
                         ", 0x05060708, 0x01020304, " + c.last + "};\n");
  }
}

TEST(PrintNumber, EveryStyleByteForByte) {
  PublicKey key(key_file("rsa2048.pem"));
  ASSERT_TRUE(key.ok());
  char n0[16];
  snprintf(n0, sizeof n0, "0x%08x", key.n0inv());
  // The same number as the BIGNUM on the next line, as big-endian bytes. print_number and
  // print_bytes must therefore give identical text for each row.
  const Bytes be = test::unhex("0102030405060708090a0b0c");
  Bignum value = bn_from_hex("0102030405060708090a0b0c");
  for (const StyleCase& c : kStyles) {
    SCOPED_TRACE("style " + std::to_string(c.style) + " count " + std::to_string(c.count));
    std::string expected = c.text;
    // Replacing one placeholder is enough, since no row holds more than one.
    if (const size_t at = expected.find("%n"); at != std::string::npos) expected.replace(at, 2, n0);
    const Output number = capture([&] { key.print_number("v", c.count, value.get(), c.style); });
    EXPECT_EQ(number.out, expected);
    EXPECT_EQ(number.err, "");
    const Output bytes = capture([&] {
      key.print_bytes("v", c.count, be.data(), static_cast<unsigned>(be.size()), c.style);
    });
    EXPECT_EQ(bytes.out, expected);
  }
}

// --- OAEP ----------------------------------------------------------------------------------------

TEST(Oaep, EncryptsForOpensslAndDecryptsItsOutput) {
  PublicKey priv(key_file("rsa2048.pem"));
  const auto pub_held = rsa_ref::quiet_key("rsa2048_pub.pem");
  PublicKey& pub = *pub_held;
  TempDir dir;
  // From the empty message to the longest one: OAEP with SHA-1 takes two 20 byte hashes and two
  // more bytes from the block, 256 - 2 * 20 - 2 = 214.
  for (size_t len : {size_t{0}, size_t{1}, size_t{32}, size_t{214}}) {
    SCOPED_TRACE(len);
    const Bytes msg = random_bytes(len, 2);
    uint8_t ct[256];
    // The result is the ciphertext length, which is the modulus length whatever the message
    // length.
    ASSERT_EQ(pub.encrypt(msg.data(), static_cast<unsigned>(len), ct), 256);
    write_file(dir.file("ct"), Bytes(ct, ct + 256));
    EXPECT_EQ(test::run_capture("openssl pkeyutl -decrypt -inkey " + key_file("rsa2048.pem") +
                                " -pkeyopt rsa_padding_mode:oaep -in " + dir.file("ct")),
              msg);

    write_file(dir.file("msg"), msg);
    const Bytes theirs =
        test::run_capture("openssl pkeyutl -encrypt -pubin -inkey " + key_file("rsa2048_pub.pem") +
                          " -pkeyopt rsa_padding_mode:oaep -in " + dir.file("msg"));
    ASSERT_EQ(theirs.size(), 256u);
    uint8_t plain[256];
    // decrypt returns the plaintext length, so 0 is success for the empty message and failure has
    // to be the separate value -1.
    ASSERT_EQ(priv.decrypt(theirs.data(), 256, plain), static_cast<int>(len));
    EXPECT_EQ(Bytes(plain, plain + len), msg);
  }
}

TEST(Oaep, Refusals) {
  PublicKey priv(key_file("rsa2048.pem"));
  const auto pub_held = rsa_ref::quiet_key("rsa2048_pub.pem");
  PublicKey& pub = *pub_held;
  const Bytes msg = random_bytes(215, 3);
  uint8_t ct[256], plain[256];
  // 214 bytes is the most OAEP with SHA-1 carries in 256.
  EXPECT_EQ(pub.encrypt(msg.data(), 215, ct), -1);
  // An ASSERT, because the refusals below mean something only if they start from a good
  // ciphertext.
  ASSERT_EQ(pub.encrypt(msg.data(), 32, ct), 256);
  EXPECT_EQ(pub.decrypt(ct, 256, plain), -1);  // no private key
  // One flipped bit leaves the length at 256, so the refusal has to come from the decryption and
  // not from a length check.
  ct[100] ^= 1;
  EXPECT_EQ(priv.decrypt(ct, 256, plain), -1);
  EXPECT_EQ(priv.decrypt(ct, 255, plain), -1);
}

// --- Raw and PKCS#1 signatures -----------------------------------------------------------------

TEST(SignRaw, EqualsOpensslWithoutPadding) {
  PublicKey key(key_file("rsa2048.pem"));
  Bytes x = random_bytes(256, 4);
  x[0] = 0x00;  // below every 2048-bit modulus
  TempDir dir;
  write_file(dir.file("x"), x);
  // Without padding, pkeyutl's sign takes only digest-sized inputs; its decrypt is the same
  // private operation x^d mod n on a full-length input.
  const Bytes theirs =
      test::run_capture("openssl pkeyutl -decrypt -inkey " + key_file("rsa2048.pem") +
                        " -pkeyopt rsa_padding_mode:none -in " + dir.file("x"));
  // Starts null and receives a BIGNUM that the test owns and has to free.
  BIGNUM* y = nullptr;
  ASSERT_EQ(key.sign_raw(x.data(), 256, &y), 1);
  Bytes ours(256);
  // Padded to the full 256 bytes. A result with a leading zero byte would otherwise come out
  // shorter and shifted against openssl's output.
  BN_bn2binpad(y, ours.data(), 256);
  BN_free(y);
  EXPECT_EQ(ours, theirs);
}

TEST(SignRaw, PublicOnlyKeyFails) {
  const auto key_held = rsa_ref::quiet_key("rsa2048_pub.pem");
  PublicKey& key = *key_held;
  const Bytes x = random_bytes(256, 4);
  BIGNUM* slot = nullptr;
  EXPECT_EQ(key.sign_raw(x.data(), 256, &slot), 0);
  // The failed call must not leave a BIGNUM behind, which the caller would not know to free.
  EXPECT_EQ(slot, nullptr);
}

class SoftwareSignTest : public testing::TestWithParam<const char*> {};

// sign returns the signature in Montgomery form, which openssl cannot check directly. unmont
// converts it back with the public modulus first.
TEST_P(SoftwareSignTest, ConvertedBackVerifiesWithOpenssl) {
  const std::string bits = GetParam();
  const std::string pub = key_file("rsa" + bits + "_pub.pem");
  PublicKey key(key_file("rsa" + bits + ".pem"));
  const Bytes data = random_bytes(96, 5);
  Bignum caller = bn_from_hex("77");
  BIGNUM* slot = caller.get();
  const Output quiet = capture([&] { EXPECT_EQ(key.sign(data.data(), data.size(), &slot), 1); });
  EXPECT_EQ(quiet.err, "");
  // Has to stop the test if the pointer is unchanged: made takes ownership of slot on the next
  // line, and two owners of one BIGNUM would free it twice.
  ASSERT_NE(slot, caller.get());
  Bignum made(slot, BN_free);
  EXPECT_EQ(bn_hex(caller.get()), "77");  // the old value stays the caller's
  EXPECT_TRUE(rsa_ref::openssl_verifies(pub, data, rsa_ref::unmont(pub, bn_hex(made.get()))));
  // The counter-check: with one bit of the data changed the same signature must fail, which shows
  // that the verification can say no.
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_FALSE(rsa_ref::openssl_verifies(pub, other, rsa_ref::unmont(pub, bn_hex(made.get()))));

  test::VerboseOn on;
  // made already owns the first signature, so the second run starts from the caller's value again.
  // Its result has no owner and is freed by hand at the end.
  slot = caller.get();
  const Output loud = capture([&] { EXPECT_EQ(key.sign(data.data(), data.size(), &slot), 1); });
  EXPECT_EQ(loud.err, "ossl signing..EVP_SignFinal: 1\n");
  BN_free(slot);
}

INSTANTIATE_TEST_SUITE_P(Bits, SoftwareSignTest, testing::Values("2048", "3072"));

// A key whose parts pass every check but whose exponent is larger than its
// modulus signs, yet no verifier takes the signature: sign finds that out
// with the public operation and fails, leaving the caller's value.
TEST(SoftwareSign, ASignatureThatDoesNotVerifyIsNoSignature) {
  PublicKey key(key_file("rsa2048_e_over_n.pem"));
  // The key loads without complaint, so the failure expected below belongs to sign alone.
  ASSERT_TRUE(key.ok());
  const Bytes data = random_bytes(96, 5);
  Bignum caller = bn_from_hex("77");
  BIGNUM* slot = caller.get();
  const Output o = capture([&] { EXPECT_EQ(key.sign(data.data(), data.size(), &slot), 0); });
  EXPECT_EQ(o.err, "PublicKey: the signature does not verify with the key's public part\n");
  EXPECT_EQ(slot, caller.get());
}

struct PreloadedCase {
  const char* pub;
  unsigned nwords;
};

class PreloadedTest : public testing::TestWithParam<PreloadedCase> {};

// The exact warning sign prints before it treats the caller's value as the signature. The number
// in it counts 32-bit words, so a 3072-bit key is reported as 96.
std::string preloaded_warning(unsigned nwords) {
  return "WARNING: public key size " + std::to_string(nwords) +
         "; assuming preloaded signature\n"
         "         Likely you are trying to use the real rom key, try the -dev flavor\n";
}

// With these public-only keys nothing is signed: sign takes the number already in the slot as a
// finished signature and only converts it to Montgomery form. The expected result is therefore
// computed from the modulus and that number, and data plays no part in it.
TEST_P(PreloadedTest, ConvertsTheCallersValue) {
  const PreloadedCase& c = GetParam();
  const auto key_held = rsa_ref::quiet_key(c.pub);
  PublicKey& key = *key_held;
  // Two hex digits stand for one byte. For a modulus of 256 digits the value below is the byte 01
  // followed by 256 / 2 - 1 = 127 random bytes, 128 in all.
  const std::string n = modulus_hex(key_file(c.pub));
  // Any value of the modulus' length that is below it.
  const std::string s_hex = "01" + test::hex_of(random_bytes(n.size() / 2 - 1, 6));
  Bignum caller = bn_from_hex(s_hex);
  BIGNUM* slot = caller.get();
  const Bytes data = random_bytes(96, 7);
  const Output o = capture([&] { EXPECT_EQ(key.sign(data.data(), data.size(), &slot), 1); });
  EXPECT_EQ(o.err, preloaded_warning(c.nwords));
  // As in the software test, ownership may pass to made only once the pointer is known to be a new
  // one.
  ASSERT_NE(slot, caller.get());
  Bignum made(slot, BN_free);
  EXPECT_EQ(bn_hex(made.get()), py("mont " + n + " " + s_hex));
}

TEST_P(PreloadedTest, RefusesAValueLongerThanTheModulus) {
  const PreloadedCase& c = GetParam();
  const auto key_held = rsa_ref::quiet_key(c.pub);
  PublicKey& key = *key_held;
  const std::string n = modulus_hex(key_file(c.pub));
  // The byte 01 in front of the modulus makes the value one byte longer than the modulus.
  Bignum caller = bn_from_hex("01" + n);
  BIGNUM* slot = caller.get();
  const Bytes data = random_bytes(96, 7);
  const Output o = capture([&] { EXPECT_EQ(key.sign(data.data(), data.size(), &slot), 0); });
  // The warning comes first even though the call then fails, because the length is checked after
  // the preloaded case has been chosen.
  EXPECT_EQ(o.err, preloaded_warning(c.nwords) +
                       "PublicKey: preloaded signature is longer than the modulus\n");
  EXPECT_EQ(slot, caller.get());
}

INSTANTIATE_TEST_SUITE_P(Sizes, PreloadedTest,
                         testing::Values(PreloadedCase{"rsa1024_pub.pem", 32},
                                         PreloadedCase{"rsa3072_pub.pem", 96},
                                         PreloadedCase{"rsa4096_pub.pem", 128}));

// Expects the same -1 as for a key object without any RSA key, but without a message: here an RSA
// key is present and only its private part is absent.
TEST(StoreInRavlet, PublicOnlyKeyIsRefusedWithoutUsb) {
  const auto key_held = rsa_ref::quiet_key("rsa2048_pub.pem");
  PublicKey& key = *key_held;
  const Output o = capture([&] { EXPECT_EQ(store_in_ravlet(key), -1); });
  EXPECT_EQ(o.err, "");
}

}  // namespace
