// Image signing on firmware loaded from an ELF file: the header's fields, the
// digests against sha256sum, the RSA signature verified by openssl after its
// Montgomery conversion is undone in Python, the side files, the refusals,
// and the ECDSA signature over the body verified by openssl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imagelib/crypto/ecdsa.h"
#include "imagelib/crypto/publickey.h"
#include "imagelib/image/image.h"
#include "imagelib/sys/endian.h"
#include "imagelib/sys/verbose.h"
#include "tests/helpers/random_bytes.h"
#include "tests/helpers/rsa_ref.h"
#include "tests/support/p256_words.h"
#include "tests/support/test_util.h"

namespace {

using rsa_ref::key_file;
using rsa_ref::modulus_hex;
using rsa_ref::py;
using rsa_ref::sha256sum;
using test::Bytes;
using test::hex_of;
using test::random_bytes;
using test::read_file;
using test::slice;
using test::TempDir;
using test::write_file;

// The signed header takes up the first 1024 bytes of an image, so the body runs from base +
// kHeader to high. Field offsets in the tests count from base.
constexpr size_t kHeader = 1024;

// The tests expect this image to span 0x4000 to 0x4800, that is 2048 bytes with a 1024-byte body.
// A failed load is recorded by EXPECT_TRUE but the image is still returned, so later checks then
// fail as well.
std::unique_ptr<Image> arm_image() {
  auto img = std::make_unique<Image>();
  EXPECT_TRUE(img->load_elf(FIXTURES_DIR "/elf/arm.elf"));
  return img;
}

SignedHeader header_of(const Bytes& bytes) { return signed_header::decode(bytes.data()); }

// Counterpart of header_of. Comparing its result with template bytes only works while decode
// followed by encode gives back the same 1024 bytes, so a field dropped by either would show up in
// the ECDSA tests.
Bytes bytes_of(const SignedHeader& h) {
  Bytes b(kHeader);
  signed_header::encode(h, b.data());
  return b;
}

std::string upper_hex(const Bytes& b) {
  std::string s = hex_of(b);
  // toupper is only defined for values that fit an unsigned char (or EOF), hence the inner cast.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Words least significant first as one big-endian hex number.
std::string hex_of_words(const uint8_t* le_words, size_t count) {
  // Reversing all bytes at once turns around both the word order and the bytes within each word.
  // The words 0x11223344 and 0x55667788 lie in memory as 44 33 22 11 88 77 66 55 and come out as
  // 5566778811223344. Leading zeros are kept, so the text has 8 digits per word.
  Bytes be(4 * count);
  for (size_t i = 0; i < 4 * count; ++i) be[4 * count - 1 - i] = le_words[i];
  return hex_of(be);
}

// Outcome of one sign() call. The image is held here because the tests read its memory and bounds
// after signing; err holds only what was printed while sign_rsa ran.
struct Signed {
  std::unique_ptr<Image> img;
  bool result = false;
  std::string err;
  Bytes header;  // the 1024 header bytes in the image afterwards
};

// Default inputs for the signer. Patterned content instead of zeros lets a test tell template
// bytes that were carried over from fields that were written, and 512 is the length the .fuses and
// .info files are later compared against.
struct Inputs {
  Bytes templ = random_bytes(kHeader, 1);
  Bytes fuses = random_bytes(512, 2);
  Bytes info = random_bytes(512, 3);
};

// Runs sign_rsa with standard error captured. Arguments, the default image included, are evaluated
// before the body starts, so anything printed while loading falls outside the capture. Passing an
// image hands over its ownership; it comes back in the result.
Signed sign(PublicKey& key, const Inputs& in, const std::string& prefix,
            std::unique_ptr<Image> img = arm_image()) {
  Signed s;
  s.img = std::move(img);
  const SignedHeader templ = header_of(in.templ);
  testing::internal::CaptureStderr();
  s.result = s.img->sign_rsa(key, templ, in.fuses.data(), in.info.data(), prefix);
  s.err = testing::internal::GetCapturedStderr();
  const uint8_t* h = s.img->mem + s.img->base;
  s.header.assign(h, h + kHeader);
  return s;
}

// --- sign_rsa on a real image ------------------------------------------------------------------

class SignRsaTest : public testing::TestWithParam<const char*> {};

TEST_P(SignRsaTest, HeaderDigestsSideFilesAndSignature) {
  const std::string bits = GetParam();
  const std::string pub = key_file("rsa" + bits + "_pub.pem");
  PublicKey key(key_file("rsa" + bits + ".pem"));
  const Inputs in;
  TempDir dir;
  const std::string prefix = dir.file("img");
  const auto fresh = arm_image();
  // Taken from a second, separately loaded image, since the signed one is modified in place and
  // can't serve as its own reference.
  const Bytes body_before(fresh->mem + 0x4000 + kHeader, fresh->mem + 0x4800);
  auto loaded = arm_image();  // quietly, before verbose is on
  test::VerboseOn on;
  const Signed s = sign(key, in, prefix, std::move(loaded));
  ASSERT_TRUE(s.result);
  const Image& img = *s.img;
  ASSERT_EQ(img.base, 0x4000);
  ASSERT_EQ(img.high, 0x4800);
  const uint8_t* h = s.header.data();

  // The expected Himg is computed from the finished image, starting at offset 392. It can only
  // match if the signer had put every field from 392 onwards in place before hashing. The tag, the
  // signature and the digest word at 388 lie before that point, so filling them in later leaves
  // the digest valid.
  const Bytes himg = sha256sum(Bytes(img.mem + img.base + 392, img.mem + img.high));
  const Bytes hfss = sha256sum(in.fuses);
  const Bytes hinf = sha256sum(in.info);
  EXPECT_EQ(s.err, "Himg =" + upper_hex(himg) + "\nHfss =" + upper_hex(hfss) +
                       "\nHinf =" + upper_hex(hinf) + "\nossl signing..EVP_SignFinal: 1\n");

  // The fields.
  EXPECT_EQ(slice(s.header, 388, 4), slice(himg, 0, 4));
  EXPECT_EQ(slice(s.header, 1016, 4), slice(hfss, 0, 4));
  EXPECT_EQ(slice(s.header, 1020, 4), slice(hinf, 0, 4));
  // The size field counts header and body: 0x4800 - 0x4000 = 0x800.
  EXPECT_EQ(load_le32(h + 808), 0x800u);
  const std::string n = modulus_hex(pub);
  char n0inv[16];
  // Printed without leading zeros, the form the Python result is compared in. Eight digits and the
  // terminator fit the 16 bytes.
  snprintf(n0inv, sizeof n0inv, "%x", load_le32(h + 420));
  EXPECT_EQ(n0inv, py("n0inv " + n + " 32"));
  // The modulus field is 96 words, or 768 hex digits, whatever the key. A 2048-bit modulus has 512
  // digits, so 256 zeros must come before it: the unused upper words have to be cleared, not left
  // with template bytes.
  EXPECT_EQ(hex_of_words(h + 424, 96), std::string(768 - n.size(), '0') + n);
  // The template everywhere else, the image body untouched.
  for (const auto& [from, len] : {std::pair{0, 4}, {392, 28}, {812, 204}}) {
    // These ranges are the gaps between the fields the signer fills: 0 to 4 before the signature,
    // 392 to 420 before the Montgomery constant, and 812 to 1016 between the image size and the
    // digest words of fuses and info.
    EXPECT_EQ(slice(s.header, from, len), slice(in.templ, from, len)) << from;
  }
  EXPECT_EQ(Bytes(img.mem + img.base + kHeader, img.mem + img.high), body_before);

  // The side files.
  Bytes hashes = himg;
  // The order Himg, Hfss, Hinf matters twice: it is the layout of the .hashes file, and the 96
  // bytes in this order are the message that the RSA signature covers.
  hashes.insert(hashes.end(), hfss.begin(), hfss.end());
  hashes.insert(hashes.end(), hinf.begin(), hinf.end());
  EXPECT_EQ(read_file(prefix + ".hashes"), hashes);
  EXPECT_EQ(read_file(prefix + ".info"), in.info);
  EXPECT_EQ(read_file(prefix + ".fuses"), in.fuses);
  for (const char* ext : {".hashes", ".info", ".fuses"}) {
    struct stat st;
    ASSERT_EQ(stat((prefix + ext).c_str(), &st), 0);
    // The mask drops the file type bits, leaving owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }

  // The signature, all 96 words, over the 96 bytes of the .hashes file.
  const Bytes sig = rsa_ref::unmont(pub, hex_of_words(h + 4, 96));
  EXPECT_TRUE(rsa_ref::openssl_verifies(pub, hashes, sig));
}

INSTANTIATE_TEST_SUITE_P(Bits, SignRsaTest, testing::Values("2048", "3072"));

TEST(SignRsa, QuietWithoutVerboseAndNoFilesWithoutPrefix) {
  PublicKey key(key_file("rsa2048.pem"));
  TempDir dir;
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory becomes the empty temporary one so that a file written under a bare name
  // such as ".hashes" would be noticed. sign() loads its default image after this change, so
  // FIXTURES_DIR has to be an absolute path.
  std::filesystem::current_path(dir.path());
  const Signed s = sign(key, Inputs(), "");
  // Restored before the checks and before the temporary directory goes away, so later tests don't
  // run from a deleted directory.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SignRsa, ReplacesExistingSideFiles) {
  PublicKey key(key_file("rsa2048.pem"));
  TempDir dir;
  const std::string prefix = dir.file("img");
  for (const char* ext : {".hashes", ".info", ".fuses"}) {
    // 2000 bytes is longer than any of the new contents (96 or 512), so writing over the old file
    // without cutting it would leave a tail that the size and content checks catch.
    write_file(prefix + ext, random_bytes(2000, 9));
  }
  const Inputs in;
  EXPECT_TRUE(sign(key, in, prefix).result);
  EXPECT_EQ(read_file(prefix + ".hashes").size(), 96u);
  EXPECT_EQ(read_file(prefix + ".info"), in.info);
  EXPECT_EQ(read_file(prefix + ".fuses"), in.fuses);
}

// Which of the three digests change when one input byte does.
struct CoverCase {
  const char* name;
  enum { kTemplate, kBody, kFuses, kInfo } where;
  // Offset of the changed byte within the input chosen by where. For kBody it counts from the end
  // of the header: 0x100 means base + 0x500.
  size_t at;
  bool himg, hfss, hinf;
};

// Himg starts at offset 392, so template bytes 0, 3 and 200 lie outside it while 392 and 910 lie
// inside.
const CoverCase kCover[] = {
    {"TemplateByte0", CoverCase::kTemplate, 0, false, false, false},
    {"TemplateByte3", CoverCase::kTemplate, 3, false, false, false},
    {"TemplateSignatureField", CoverCase::kTemplate, 200, false, false, false},
    {"TemplateByte392", CoverCase::kTemplate, 392, true, false, false},
    {"TemplateEcdsaField", CoverCase::kTemplate, 910, true, false, false},
    {"TemplateSwapWord", CoverCase::kTemplate, 989, true, false, false},
    // Fields the signer sets are no template bytes.
    {"TemplateImageSize", CoverCase::kTemplate, 808, false, false, false},
    {"BodyByte", CoverCase::kBody, 0x100, true, false, false},
    // Their digests' first bytes are header fields that Himg covers.
    {"FusesByte", CoverCase::kFuses, 511, true, true, false},
    {"InfoByte", CoverCase::kInfo, 0, true, false, true},
};

class CoverTest : public testing::TestWithParam<CoverCase> {};

// Signs twice, with one input byte differing, and compares the digests in the two .hashes files.
// Each file splits into 32-byte parts at 0, 32 and 64.
TEST_P(CoverTest, DigestsThatChange) {
  const CoverCase& c = GetParam();
  PublicKey key(key_file("rsa2048.pem"));
  TempDir dir;
  const Inputs in;
  ASSERT_TRUE(sign(key, in, dir.file("a")).result);
  Inputs changed = in;
  auto img = arm_image();
  switch (c.where) {
    case CoverCase::kTemplate:
      // XOR with a non-zero constant guarantees a different byte whatever value was there.
      changed.templ[c.at] ^= 0x5A;
      break;
    case CoverCase::kBody:
      img->mem[img->base + kHeader + c.at] ^= 0x5A;
      break;
    case CoverCase::kFuses:
      changed.fuses[c.at] ^= 0x5A;
      break;
    case CoverCase::kInfo:
      changed.info[c.at] ^= 0x5A;
      break;
  }
  ASSERT_TRUE(sign(key, changed, dir.file("b"), std::move(img)).result);
  const Bytes a = read_file(dir.file("a.hashes")), b = read_file(dir.file("b.hashes"));
  ASSERT_EQ(a.size(), 96u);
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(slice(a, 0, 32) != slice(b, 0, 32), c.himg);
  EXPECT_EQ(slice(a, 32, 32) != slice(b, 32, 32), c.hfss);
  EXPECT_EQ(slice(a, 64, 32) != slice(b, 64, 32), c.hinf);
}

// GoogleTest builds the test names from these strings, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Bytes, CoverTest, testing::ValuesIn(kCover),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignRsa, ImageSizeOfAnotherLayout) {
  PublicKey key(key_file("rsa2048.pem"));
  auto img = std::make_unique<Image>();
  img->base = 0x800;
  img->high = 0x20000;
  const Signed s = sign(key, Inputs(), "", std::move(img));
  // The size follows from the bounds, not from a fixed layout: 0x20000 - 0x800 = 0x1F800.
  ASSERT_TRUE(s.result);
  EXPECT_EQ(load_le32(s.header.data() + 808), 0x1F800u);
}

// --- Refusals ----------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  const char* key;
  int32_t base, high;
  // The complete expected standard error, newline included; anything printed beyond it fails the
  // test.
  const char* line;
};

// The first case is one byte short of the 1024 that ExactlyTheHeaderSigns accepts. High below base
// is reported as bad bounds, not as a negative size. An even modulus has no inverse modulo a power
// of two, so its Montgomery constant doesn't exist.
const RefusalCase kRefusals[] = {
    {"ShorterThanHeader", "rsa2048.pem", 0x4000, 0x4000 + 1023,
     "sign_rsa: image of 1023 bytes is shorter than its header\n"},
    {"Empty", "rsa2048.pem", 0x4000, 0x4000,
     "sign_rsa: image of 0 bytes is shorter than its header\n"},
    {"HighBelowBase", "rsa2048.pem", 0x4000, 0x3000,
     "sign_rsa: image bounds 16384..12288 lie outside the buffer\n"},
    {"NegativeBase", "rsa2048.pem", -1, 0x4800,
     "sign_rsa: image bounds -1..18432 lie outside the buffer\n"},
    {"HighPastBuffer", "rsa2048.pem", 0x7F000, 0x80001,
     "sign_rsa: image bounds 520192..524289 lie outside the buffer\n"},
    {"KeyTooLong", "rsa4096.pem", 0x4000, 0x4800,
     "sign_rsa: key modulus is longer than 3072 bits\n"},
    {"NoRsaKey", "p256_a.pem", 0x4000, 0x4800, "sign_rsa: no RSA key\n"},
    {"EvenModulus", "rsa_even_pub.pem", 0x4000, 0x4800,
     "sign_rsa: key modulus has no Montgomery constant\n"},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, OneLineFalseAndNothingTouched) {
  const RefusalCase& c = GetParam();
  const auto key_held = rsa_ref::quiet_key(c.key);
  PublicKey& key = *key_held;
  auto img = arm_image();
  // Bounds are overridden after loading, so the memory holds a real image and only the bounds or
  // the key give cause for refusal.
  img->base = c.base;
  img->high = c.high;
  const Bytes before(img->mem, img->mem + Image::kSize);
  TempDir dir;
  const Signed s = sign(key, Inputs(), dir.file("img"), std::move(img));
  EXPECT_FALSE(s.result);
  EXPECT_EQ(s.err, c.line);
  // Compares the whole buffer, so a header partly written before the refusal would be seen.
  // EXPECT_TRUE around == keeps a failure from printing both buffers.
  EXPECT_TRUE(Bytes(s.img->mem, s.img->mem + Image::kSize) == before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignRsa, ExactlyTheHeaderSigns) {
  PublicKey key(key_file("rsa3072.pem"));
  auto img = arm_image();
  // The smallest accepted image: the body is empty and Himg covers just the 1024 - 392 = 632
  // header bytes.
  img->high = img->base + 1024;
  TempDir dir;
  const Signed s = sign(key, Inputs(), dir.file("img"), std::move(img));
  ASSERT_TRUE(s.result);
  const Bytes hashes = read_file(dir.file("img.hashes"));
  EXPECT_EQ(slice(hashes, 0, 32), sha256sum(slice(s.header, 392, 1024 - 392)));
  const std::string pub = key_file("rsa3072_pub.pem");
  EXPECT_TRUE(rsa_ref::openssl_verifies(
      pub, hashes, rsa_ref::unmont(pub, hex_of_words(s.header.data() + 4, 96))));
}

// --- Side files that cannot be written ---------------------------------------------------------

TEST(SideFiles, UnopenableFilesAreNamedAndSigningGoesOn) {
  PublicKey key(key_file("rsa2048.pem"));
  TempDir dir;
  // The directory "missing" is never created, so opening fails for all the side files. Signing
  // still reports success, because these files don't decide its result.
  const std::string prefix = dir.file("missing/img");
  const Signed s = sign(key, Inputs(), prefix);
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.err, "Could not write file " + prefix + ".hashes\nCould not write file " + prefix +
                       ".info\nCould not write file " + prefix + ".fuses\n");
}

TEST(SideFiles, SymbolicLinkIsNotFollowed) {
  PublicKey key(key_file("rsa2048.pem"));
  TempDir dir;
  const std::string prefix = dir.file("img");
  write_file(dir.file("target"), std::string("keep"));
  // The link sits in the middle file's place: .info is refused and its target keeps its text,
  // while .fuses, reported on after it, is still written.
  ASSERT_EQ(symlink(dir.file("target").c_str(), (prefix + ".info").c_str()), 0);
  const Inputs in;
  const Signed s = sign(key, in, prefix);
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.err, "Could not write file " + prefix + ".info\n");
  EXPECT_EQ(test::read_text(dir.file("target")), "keep");
  EXPECT_EQ(read_file(prefix + ".fuses"), in.fuses);
}

// Signs with the process' files limited to 256 bytes and ends the process:
// status 0 when signing succeeded, the messages on standard error.
[[noreturn]] void sign_with_small_files(PublicKey& key, const std::string& prefix) {
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail or fall short, which is the condition under test.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = 256;
  limit.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &limit);
  const Inputs in;
  const bool result =
      arm_image()->sign_rsa(key, header_of(in.templ), in.fuses.data(), in.info.data(), prefix);
  // EXPECT_EXIT needs the child to end by itself. The limit and the signal setting go with it and
  // don't reach the other tests.
  exit(result ? 0 : 1);
}

TEST(SideFilesDeathTest, ShortWritesAreNamed) {
  // The limit lets the 96-byte .hashes through and cuts the others (the
  // child's standard error, a capture file too, stays below it).
  PublicKey key(key_file("rsa2048.pem"));
  // The .info and .fuses contents are 512 bytes, twice the limit of 256, so both are cut while
  // signing itself still succeeds.
  TempDir dir;
  const std::string prefix = dir.file("img");
  EXPECT_EXIT(sign_with_small_files(key, prefix), testing::ExitedWithCode(0),
              testing::Eq("Could not write file " + prefix + ".info\nCould not write file " +
                          prefix + ".fuses\n"));
}

// --- sign_ecdsa ----------------------------------------------------------------------------------

// DER of (r, s), written by the openssl command from the two numbers.
Bytes der_signature(const p256_int& r, const p256_int& s) {
  TempDir dir;
  // openssl works out the DER lengths and adds the zero byte that a positive INTEGER needs when
  // its top bit is set, so a 32-byte number starting with 0x9A takes 33 bytes.
  write_file(dir.file("conf"), "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + hex_of(test::be_of(r)) +
                                   "\ns=INTEGER:0x" + hex_of(test::be_of(s)) + "\n");
  // -noout suppresses the parse listing, leaving the bytes from cat as the only output captured.
  return test::run_capture("openssl asn1parse -noout -genconf " + dir.file("conf") + " -out " +
                           dir.file("der") + " && cat " + dir.file("der"));
}

// Hands openssl the raw message, which it hashes with SHA-256 itself, so a match confirms both the
// signer's digest and its signature. True needs exit status 0; a failing command gives false.
bool openssl_ecdsa_verifies(const Bytes& msg, const SignedHeader& h) {
  TempDir dir;
  write_file(dir.file("msg"), msg);
  write_file(dir.file("sig"), der_signature(h.ecdsa_r, h.ecdsa_s));
  const std::string cmd = "openssl dgst -sha256 -verify " + key_file("p256_a_pub.pem") +
                          " -signature " + dir.file("sig") + " " + dir.file("msg") +
                          " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(SignEcdsa, SignsTheBodyIntoTheGivenHeaderOnly) {
  // With 0x400 the image ends where its header does, so the signed message has zero bytes.
  for (int32_t size : {0x800, 0x400}) {  // a body, and none: the empty message
    SCOPED_TRACE(size);
    ECDSA key(key_file("p256_a.pem"));
    auto img = arm_image();
    img->high = img->base + size;
    const Bytes before(img->mem, img->mem + Image::kSize);
    const Inputs in;
    SignedHeader h = header_of(in.templ);
    ASSERT_TRUE(img->sign_ecdsa(key, h));
    EXPECT_EQ(h.ecdsa_type, 1u);
    EXPECT_TRUE(
        openssl_ecdsa_verifies(Bytes(img->mem + img->base + kHeader, img->mem + img->high), h));
    EXPECT_TRUE(Bytes(img->mem, img->mem + Image::kSize) == before);
    // Only the three ECDSA fields change.
    const Bytes b = bytes_of(h);
    // The ECDSA fields fill offsets 900 to 968: 68 bytes, for a 4-byte type and two 32-byte
    // numbers.
    EXPECT_EQ(slice(b, 0, 900), slice(in.templ, 0, 900));
    EXPECT_EQ(slice(b, 968, kHeader - 968), slice(in.templ, 968, kHeader - 968));
  }
}

TEST(SignEcdsa, KeyThatCannotSign) {
  ECDSA key(key_file("p256_a_pub.pem"));
  auto img = arm_image();
  SignedHeader h = header_of(Inputs().templ);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(img->sign_ecdsa(key, h));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ECDSA: cannot sign: key has no private part\n");
  // The header started out with patterned template bytes in r and s, so zeros here show that the
  // failed signing cleared them and left no stale values.
  const p256_int zero{};
  EXPECT_EQ(memcmp(&h.ecdsa_r, &zero, sizeof zero), 0);
  EXPECT_EQ(memcmp(&h.ecdsa_s, &zero, sizeof zero), 0);
}

TEST(SignEcdsa, RefusesAnImageShorterThanItsHeader) {
  ECDSA key(key_file("p256_a.pem"));
  auto img = arm_image();
  img->high = img->base + 1000;
  const Inputs in;
  SignedHeader h = header_of(in.templ);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(img->sign_ecdsa(key, h));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sign_ecdsa: image of 1000 bytes is shorter than its header\n");
  // The length check comes before any change to the header, unlike the failing key above, where r
  // and s end up zero.
  EXPECT_EQ(bytes_of(h), in.templ);
}

}  // namespace
