// ECDSA P-256 keys, checked against the openssl command line: our signatures
// verify there, its signatures verify here, and the DER in between is built
// and parsed by the test itself.

#include "imagelib/crypto/ecdsa.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/p256_words.h"
#include "tests/support/test_util.h"

namespace {

using test::be_of;
using test::Bytes;
using test::counting;
using test::read_file;
using test::run_capture;
using test::TempDir;
using test::words_of;
using test::write_file;

static_assert(std::endian::native == std::endian::little, "the memory-image cases assume it");

std::string key_file(const std::string& name) { return FIXTURES_DIR "/keys/" + name; }

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// X.690 minimal INTEGER content of a 32-byte big-endian value.
Bytes der_content(const p256_int& v) {
  Bytes be = be_of(v);
  size_t skip = 0;
  while (skip < 31 && be[skip] == 0) ++skip;
  be.erase(be.begin(), be.begin() + static_cast<long>(skip));
  if (be[0] & 0x80) be.insert(be.begin(), 0x00);
  return be;
}

Bytes der_signature(const p256_int& r, const p256_int& s) {
  Bytes body;
  for (const p256_int* v : {&r, &s}) {
    const Bytes c = der_content(*v);
    body.push_back(0x02);
    body.push_back(static_cast<uint8_t>(c.size()));
    body.insert(body.end(), c.begin(), c.end());
  }
  const uint8_t head[2] = {0x30, static_cast<uint8_t>(body.size())};
  body.insert(body.begin(), head, head + 2);
  return body;
}

// Parses SEQUENCE { INTEGER r, INTEGER s } with one-byte lengths.
bool parse_der_signature(const Bytes& der, p256_int* r, p256_int* s) {
  if (der.size() < 2 || der[0] != 0x30 || der[1] != der.size() - 2) return false;
  size_t pos = 2;
  for (p256_int* v : {r, s}) {
    if (pos + 2 > der.size() || der[pos] != 0x02) return false;
    size_t len = der[pos + 1];
    pos += 2;
    if (len == 0 || pos + len > der.size()) return false;
    if (len == 33 && der[pos] == 0x00) ++pos, --len;
    if (len > 32) return false;
    Bytes be(32 - len, 0);
    be.insert(be.end(), der.begin() + static_cast<long>(pos),
              der.begin() + static_cast<long>(pos + len));
    *v = words_of(be);
    pos += len;
  }
  return pos == der.size();
}

struct Signature {
  p256_int r, s;
};

// Signs msg, fed in pieces of at most `piece` bytes (0: no update at all; an
// empty message with a piece size gets one zero-byte update).
bool sign(ECDSA& key, const Bytes& msg, Signature* sig, size_t piece = 64) {
  key.sign_init();
  if (piece > 0 && msg.empty()) key.sign_update(msg.data(), 0);
  for (size_t done = 0; piece > 0 && done < msg.size(); done += piece) {
    key.sign_update(msg.data() + done, std::min(piece, msg.size() - done));
  }
  return key.sign(sig->r.a, sig->s.a);
}

bool verify(ECDSA& key, const Bytes& msg, const Signature& sig) {
  key.verify_init();
  key.verify_update(msg.data(), msg.size());
  return key.verify(sig.r, sig.s);
}

bool openssl_verifies(const TempDir& dir, const Bytes& msg, const Signature& sig) {
  write_file(dir.file("msg"), msg);
  write_file(dir.file("sig.der"), der_signature(sig.r, sig.s));
  return run("openssl dgst -sha256 -verify " + key_file("p256_a_pub.pem") + " -signature " +
             dir.file("sig.der") + " " + dir.file("msg"));
}

// The point of a key as the openssl tool encodes it: the last 65 bytes of
// the SubjectPublicKeyInfo DER.
Bytes openssl_point(const std::string& pub_pem) {
  const Bytes spki = run_capture("openssl pkey -pubin -in " + pub_pem + " -outform DER");
  if (spki.size() < 65) return {};
  return Bytes(spki.end() - 65, spki.end());
}

bool is_zero(const p256_int& v) {
  for (uint32_t w : v.a)
    if (w != 0) return false;
  return true;
}

// x = 0x0102...20 is on P-256; y is the square root of x^3 - 3x + b below p
// (computed once with Python's pow).
const Bytes kX = counting(0x01, 32);
const Bytes kY = {0xdc, 0x5f, 0x41, 0xe1, 0xcc, 0x12, 0xb2, 0x22, 0xaa, 0x49, 0x32,
                  0xba, 0x2c, 0x50, 0x76, 0x5e, 0xf1, 0x6d, 0x51, 0x74, 0x05, 0x18,
                  0x90, 0xb7, 0xbd, 0x6f, 0xc9, 0xe0, 0xb0, 0x1a, 0x78, 0x7a};

TEST(PointFromP256, WritesBigEndianCoordinatesAfterTag) {
  p256_int x, y;
  const Bytes image = counting(0x01, 32);
  memcpy(&x, image.data(), 32);
  memcpy(&y, image.data(), 32);
  y.a[0] ^= 0xFF;  // memory byte 0 of y becomes 0xFE: the last byte of its encoding
  uint8_t out[65];
  point_from_p256(x, y, out);
  EXPECT_EQ(out[0], 0x04);
  EXPECT_EQ(out[1], 0x20);
  EXPECT_EQ(out[32], 0x01);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(out[1 + i], image[31 - i]) << i;
  EXPECT_EQ(out[33], 0x20);
  EXPECT_EQ(out[64], 0xFE);
}

TEST(ECDSAPrint, PrintsWordsLeastSignificantFirst) {
  ECDSA key(words_of(kX), words_of(kY));
  ASSERT_TRUE(key.ok());
  testing::internal::CaptureStdout();
  key.print_public_key();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "const p256_int pub_x = {{ 0x1D1E1F20, 0x191A1B1C, 0x15161718, 0x11121314, "
            "0x0D0E0F10, 0x090A0B0C, 0x05060708, 0x01020304 }};\n"
            "const p256_int pub_y = {{ 0xB01A787A, 0xBD6FC9E0, 0x051890B7, 0xF16D5174, "
            "0x2C50765E, 0xAA4932BA, 0xCC12B222, 0xDC5F41E1 }};\n");
}

TEST(ECDSAExport, CoordinatesComeBackAsTheEncodedPoint) {
  ECDSA key(words_of(kX), words_of(kY));
  uint8_t out[65];
  ASSERT_EQ(key.export_public_key(out), 65u);
  Bytes expected = {0x04};
  expected.insert(expected.end(), kX.begin(), kX.end());
  expected.insert(expected.end(), kY.begin(), kY.end());
  EXPECT_EQ(Bytes(out, out + 65), expected);
}

// Every P-256 key file form gives the point the openssl tool sees in it.
TEST(ECDSALoad, P256FilesExportTheirPoint) {
  const Bytes point = openssl_point(key_file("p256_a_pub.pem"));
  ASSERT_EQ(point.size(), 65u);
  for (const char* name : {"p256_a.pem", "p256_a_pkcs8.pem", "p256_a_pub.pem"}) {
    testing::internal::CaptureStderr();
    ECDSA key(key_file(name));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    ASSERT_TRUE(key.ok()) << name;
    EXPECT_EQ(key.sig_type(), 1);
    uint8_t out[65];
    ASSERT_EQ(key.export_public_key(out), 65u) << name;
    EXPECT_EQ(Bytes(out, out + 65), point) << name;
  }
}

TEST(ECDSALoad, UnusableFilesGiveAnEmptyKey) {
  TempDir dir;
  write_file(dir.file("garbage.pem"), "not a key\n");
  write_file(dir.file("empty.pem"), std::string());
  const std::string missing = dir.file("missing.pem");
  struct Case {
    std::string path;
    bool message;  // an RSA key is read fine, it only is not an EC key
  } cases[] = {
      {missing, true},    {dir.file("garbage.pem"), true}, {dir.file("empty.pem"), true},
      {dir.path(), true}, {key_file("rsa.pem"), false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    ECDSA key(c.path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(key.ok()) << c.path;
    EXPECT_EQ(err, c.message ? "ECDSA: failed to load ECDSA key from '" + c.path + "'\n" : "")
        << c.path;
    uint8_t out[65];
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(key.export_public_key(out), 0u);
    EXPECT_EQ(Bytes(out, out + 65), Bytes(65, 0));
  }
}

// Keys that load but cannot sign refuse with a line and zero r and s; a
// public key still verifies.
TEST(ECDSASign, RefusesWithoutPrivateP256Key) {
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"p256_a_pub.pem", "ECDSA: cannot sign: key has no private part\n"},
      {"p384.pem", "ECDSA: cannot sign: key is not on P-256\n"},
      {"p384_pub.pem", "ECDSA: cannot sign: key is not on P-256\n"},
      {"rsa.pem", "ECDSA: cannot sign: no EC key loaded\n"},
      {"p256_zero_scalar.pem", "ECDSA: cannot sign: private key is out of range\n"},
      {"p256_order_scalar.pem", "ECDSA: cannot sign: private key is out of range\n"},
  };
  const Bytes msg = counting(0, 100);
  for (const Case& c : cases) {
    ECDSA key(key_file(c.file));
    Signature sig;
    memset(&sig, 0xAA, sizeof sig);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sign(key, msg, &sig)) << c.file;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.file;
    EXPECT_TRUE(is_zero(sig.r) && is_zero(sig.s)) << c.file;
    EXPECT_FALSE(verify(key, msg, sig)) << c.file;
  }
}

// A key whose public point is the point at infinity loads (OpenSSL takes such
// files) but is of no use: every operation refuses, none aborts.
TEST(ECDSAInfinity, EveryOperationRefusesWithoutAborting) {
  const struct {
    const char* file;
    std::string sign_message;
  } cases[] = {
      {"p256_infinity_pub.pem", "ECDSA: cannot sign: key has no private part\n"},
      {"p256_zero_scalar_nopub.pem", "ECDSA: cannot sign: private key is out of range\n"},
      {"p256_order_scalar_nopub.pem", "ECDSA: cannot sign: private key is out of range\n"},
  };
  const Bytes msg = counting(3, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::internal::CaptureStderr();
    ECDSA key(key_file(c.file));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(key.ok());
    uint8_t out[65];
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(key.export_public_key(out), 0u);
    EXPECT_EQ(Bytes(out, out + 65), Bytes(65, 0));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    key.print_public_key();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ECDSA: no P-256 public key to print\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    Signature sig;
    memset(&sig, 0xAA, sizeof sig);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sign(key, msg, &sig));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.sign_message);
    EXPECT_TRUE(is_zero(sig.r) && is_zero(sig.s));

    // Nothing verifies, a good signature by another key included.
    ECDSA good(key_file("p256_a.pem"));
    ASSERT_TRUE(sign(good, msg, &sig));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(verify(key, msg, sig));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(ECDSASign, SignWithoutInitRefuses) {
  ECDSA key(key_file("p256_a.pem"));
  Signature sig;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(key.sign(sig.r.a, sig.s.a));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ECDSA: cannot sign: sign_init not called\n");
  // A finished signature needs a new init as well.
  ASSERT_TRUE(sign(key, {}, &sig));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(key.sign(sig.r.a, sig.s.a));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ECDSA: cannot sign: sign_init not called\n");
}

TEST(ECDSASign, OpensslVerifiesOurSignatures) {
  TempDir dir;
  struct Case {
    const char* key;
    Bytes msg;
    size_t piece;
  } cases[] = {
      {"p256_a.pem", {}, 0},  // no update at all: the empty message
      {"p256_a.pem", {}, 1},  // one zero-byte update: still the empty message
      {"p256_a_pkcs8.pem", {'a', 'b', 'c'}, 64},
      {"p256_a.pem", counting(7, 1000), 1},
      {"p256_a_pkcs8.pem", counting(7, 1000), 333},
  };
  for (const Case& c : cases) {
    ECDSA key(key_file(c.key));
    Signature sig;
    ASSERT_TRUE(sign(key, c.msg, &sig, c.piece));
    EXPECT_TRUE(openssl_verifies(dir, c.msg, sig)) << c.key << " " << c.msg.size();
    EXPECT_TRUE(verify(key, c.msg, sig));
    sig.s.a[3] ^= 0x100;
    EXPECT_FALSE(openssl_verifies(dir, c.msg, sig)) << "the tool must see a bad signature";
  }
}

// The DER content of r and s comes in four shapes; rare ones are found by
// signing until every shape has appeared for both values.
TEST(ECDSASign, EveryDerLengthOfRAndSRoundTrips) {
  ECDSA key(key_file("p256_a.pem"));
  ECDSA pub(key_file("p256_a_pub.pem"));
  auto shape = [](const p256_int& v) {
    const Bytes c = der_content(v);
    if (c.size() == 33) return "33 bytes, sign byte";
    if (c.size() == 32) return c[0] == 0 ? "32 bytes, top byte 0x00" : "32 bytes";
    return "31 bytes or fewer";
  };
  std::map<std::string, std::pair<Bytes, Signature>> found;
  for (uint32_t i = 0; i < 40000 && found.size() < 8; ++i) {
    const Bytes msg = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                       static_cast<uint8_t>(i >> 16)};
    Signature sig;
    ASSERT_TRUE(sign(key, msg, &sig));
    found.emplace(std::string("r ") + shape(sig.r), std::make_pair(msg, sig));
    found.emplace(std::string("s ") + shape(sig.s), std::make_pair(msg, sig));
  }
  ASSERT_EQ(found.size(), 8u);
  TempDir dir;
  for (const auto& [name, entry] : found) {
    const auto& [msg, sig] = entry;
    EXPECT_TRUE(openssl_verifies(dir, msg, sig)) << name;
    EXPECT_TRUE(verify(pub, msg, sig)) << name;
  }
}

// Signatures by the openssl tool verify with every form of the public key;
// one flipped bit anywhere does not.
TEST(ECDSAVerify, AcceptsOpensslSignaturesRejectsAnyFlip) {
  TempDir dir;
  const Bytes msg = counting(0x30, 77);
  write_file(dir.file("msg"), msg);
  ASSERT_TRUE(run("openssl dgst -sha256 -sign " + key_file("p256_a.pem") + " -out " +
                  dir.file("sig.der") + " " + dir.file("msg")));
  Signature sig;
  ASSERT_TRUE(parse_der_signature(read_file(dir.file("sig.der")), &sig.r, &sig.s));

  ECDSA from_pub(key_file("p256_a_pub.pem"));
  uint8_t point[65];
  ASSERT_EQ(from_pub.export_public_key(point), 65u);
  ECDSA from_coords(words_of(Bytes(point + 1, point + 33)),
                    words_of(Bytes(point + 33, point + 65)));
  ECDSA from_priv(key_file("p256_a.pem"));
  ECDSA other(key_file("p256_b.pem"));
  for (ECDSA* key : {&from_pub, &from_coords, &from_priv}) EXPECT_TRUE(verify(*key, msg, sig));
  EXPECT_FALSE(verify(other, msg, sig));

  for (size_t bit : {0, 1, 31, 32, 128, 255}) {
    Signature bad = sig;
    bad.r.a[bit / 32] ^= 1u << (bit % 32);
    EXPECT_FALSE(verify(from_pub, msg, bad)) << "r bit " << bit;
    bad = sig;
    bad.s.a[bit / 32] ^= 1u << (bit % 32);
    EXPECT_FALSE(verify(from_pub, msg, bad)) << "s bit " << bit;
  }
  for (size_t bit : {size_t{0}, size_t{7}, msg.size() * 8 - 1}) {
    Bytes bad = msg;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify(from_pub, bad, sig)) << "message bit " << bit;
  }
  EXPECT_FALSE(verify(from_pub, msg, Signature{}));
}

// An init of either kind starts afresh: what was fed before is dropped.
TEST(ECDSAVerify, InitDropsEarlierInput) {
  ECDSA key(key_file("p256_a.pem"));
  const Bytes msg = counting(1, 50), junk = counting(200, 9);
  key.verify_init();
  key.verify_update(junk.data(), junk.size());
  key.sign_init();
  key.sign_update(junk.data(), junk.size());
  key.sign_init();
  key.sign_update(msg.data(), msg.size());
  Signature sig;
  ASSERT_TRUE(key.sign(sig.r.a, sig.s.a));
  key.sign_init();
  key.sign_update(junk.data(), junk.size());
  EXPECT_TRUE(verify(key, msg, sig));
  EXPECT_FALSE(key.verify(sig.r, sig.s)) << "a finished verification needs a new init";
}

TEST(ECDSACoordinates, PointsOffTheCurveGiveAnEmptyKey) {
  const Bytes ones(32, 0xFF), zeros(32, 0);
  Bytes y_plus_one = kY;
  y_plus_one[31] ^= 1;
  const struct { Bytes x, y; } cases[] = {{kX, y_plus_one}, {zeros, zeros}, {ones, ones}, {kY, kX}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    ECDSA key(words_of(c.x), words_of(c.y));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ECDSA: public point is not on P-256\n");
    EXPECT_FALSE(key.ok());
    testing::internal::CaptureStderr();
    key.print_public_key();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ECDSA: no P-256 public key to print\n");
  }
}

// The DER reader as a result: every malformed signature is refused with the
// check that failed, and r and s are left as they were.
TEST(ReadDerSignature, RefusesMalformedSignaturesWithTheFailedCheck) {
  struct Case {
    const char* name;
    Bytes der;
    const char* check;  // null: accepted
  };
  Bytes r33 = {0x30, 0x46, 0x02, 0x21, 0x00, 0x80};  // a 33-byte r with its sign byte
  r33.resize(6 + 31, 0x11);
  r33.insert(r33.end(), {0x02, 0x01, 0x05});
  const Case cases[] = {
      {"empty", {}, "src < sig + sig_len"},
      {"not a sequence", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, "*src++ == 0x30"},
      {"r not an integer", {0x30, 0x06, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02}, "*src++ == 0x02"},
      {"r too long", {0x30, 0x06, 0x02, 0x22, 0x01, 0x02, 0x01, 0x02}, "len <= 33"},
      {"r past the end",
       {0x30, 0x06, 0x02, 0x07, 0x01, 0x02, 0x01, 0x02},
       "src + len <= sig + sig_len"},
      {"no s", {0x30, 0x03, 0x02, 0x01, 0x01}, "src < sig + sig_len"},
      {"s without length", {0x30, 0x04, 0x02, 0x01, 0x01, 0x02}, "src < sig + sig_len"},
      {"small r and s", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, nullptr},
      {"33-byte r", r33, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t r[8], s[8];
    memset(r, 0xAB, sizeof r);
    memset(s, 0xAB, sizeof s);
    p256::DerRefusal why;
    const bool ok = p256::read_der_signature(c.der.data(), c.der.size(), r, s, &why);
    if (c.check) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(why.check, c.check);
      EXPECT_NE(why.line, 0u);
      EXPECT_EQ(r[0], 0xABABABABu);
      EXPECT_EQ(s[7], 0xABABABABu);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(why.check, nullptr);
    }
  }
  uint32_t r[8], s[8];
  ASSERT_TRUE(p256::read_der_signature(r33.data(), r33.size(), r, s, nullptr));
  EXPECT_EQ(r[7], 0x80111111u);
  EXPECT_EQ(r[0], 0x11111111u);
  EXPECT_EQ(s[0], 5u);
  EXPECT_EQ(s[7], 0u);
}

}  // namespace
