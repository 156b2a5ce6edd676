// ECDH P-256 agreement and sealed blobs. Secrets are checked against the
// openssl tool's own derivation, and one sealed blob is taken apart with the
// tool's HKDF, AES-128-CTR and HMAC.

#include "imagelib/crypto/ecdh.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/p256_words.h"
#include "tests/support/test_util.h"

namespace {

using test::Bytes;
using test::counting;
using test::hex_of;
using test::openssl_hkdf;
using test::run_capture;
using test::slice;
using test::TempDir;
using test::words_of;
using test::write_file;

// Tests compare these with the whole captured stderr, so the wording and the closing newline must
// match what the library prints, byte for byte.
const std::string kMismatch = "in_place_decrypt hmac mismatch\n";
const std::string kBadPeer = "ECDH: peer point is not on P-256\n";
const std::string kNoPrivate = "ECDH: no private P-256 key to agree with\n";

std::string key_file(const std::string& name) { return FIXTURES_DIR "/keys/" + name; }

// The 65 bytes are the uncompressed form: a tag byte, then 32 bytes of x and 32 of y, big-endian.
// A key without a P-256 point exports 0 bytes and fails the expectation here, so this is only for
// keys known to have one.
Bytes public_point(const ECDH& key) {
  Bytes out(65);
  EXPECT_EQ(key.export_public_key(out.data()), 65u);
  return out;
}

// Nothing is checked here: an agreement that fails leaves 32 zero bytes, so callers must compare
// the result with something other than zeros.
Bytes shared_secret(const ECDH& key, const Bytes& peer) {
  Bytes out(32);
  key.compute_shared_secret(peer.data(), out.data());
  return out;
}

Bytes shared_point(const ECDH& key, const Bytes& peer) {
  Bytes out(65);
  key.compute_shared_point(peer.data(), out.data());
  return out;
}

// The peer's point is read as 65 bytes. A failed agreement is reported by the returned false, and
// the test goes on with whatever was written.
Bytes derived(const ECDH& key, const Bytes& peer, size_t len, const Bytes& salt,
              const Bytes& info) {
  Bytes out(len);
  EXPECT_TRUE(key.derive_keys(peer.data(), out.data(), out.size(), salt.data(), salt.size(),
                              info.data(), info.size()));
  return out;
}

// The shared x coordinate by the openssl tool.
Bytes openssl_derive(const std::string& key, const std::string& peer_pub) {
  // pkeyutl gives the raw 32-byte x, not hashed. It can be fed to HKDF as it is, but must go
  // through openssl_sha256 before it is compared with compute_shared_secret.
  return run_capture("openssl pkeyutl -derive -inkey " + key + " -peerkey " + peer_pub);
}

// The data goes through a file in `dir`, which the next call with the same directory overwrites.
Bytes openssl_sha256(const TempDir& dir, const Bytes& data) {
  write_file(dir.file("digest_in"), data);
  return run_capture("openssl dgst -sha256 -binary " + dir.file("digest_in"));
}

// googletest builds a new fixture for each test, so the four keys are read from their files again
// every time. a_ and b_ can agree; a_pub_ and b_pub_ hold only the public points and serve as
// peers, or as keys that must be refused.
class ECDHFiles : public testing::Test {
 protected:
  ECDH a_{key_file("p256_a.pem")};
  ECDH b_{key_file("p256_b.pem")};
  ECDH a_pub_{key_file("p256_a_pub.pem")};
  ECDH b_pub_{key_file("p256_b_pub.pem")};
};

TEST_F(ECDHFiles, SharedSecretIsSha256OfOpensslsSharedX) {
  const Bytes x = openssl_derive(key_file("p256_a.pem"), key_file("p256_b_pub.pem"));
  ASSERT_EQ(x.size(), 32u);
  // Deriving from the other side first shows that the fixture files really are two matching pairs,
  // before the library is judged by them.
  EXPECT_EQ(openssl_derive(key_file("p256_b.pem"), key_file("p256_a_pub.pem")), x);
  TempDir dir;
  const Bytes expected = openssl_sha256(dir, x);
  ASSERT_EQ(expected.size(), 32u);

  const Bytes pa = public_point(a_pub_), pb = public_point(b_pub_);
  // The same private key in PKCS#8 form has to load and lead to the same secret.
  ECDH a_pkcs8(key_file("p256_a_pkcs8.pem"));
  EXPECT_EQ(shared_secret(a_, pb), expected);
  EXPECT_EQ(shared_secret(a_pkcs8, pb), expected);
  EXPECT_EQ(shared_secret(b_, pa), expected);

  // The whole point agrees both ways and carries openssl's x.
  const Bytes q = shared_point(a_, pb);
  // Byte 0 is the tag, x is bytes 1 to 32 and y is bytes 33 to 64; the slices below rely on these
  // offsets.
  EXPECT_EQ(q[0], 0x04);
  EXPECT_EQ(slice(q, 1, 32), x);
  EXPECT_EQ(shared_point(b_, pa), q);

  // The p256_int overload takes the same point in word form.
  Bytes secret(32);
  a_.compute_shared_secret(words_of(slice(pb, 1, 32)), words_of(slice(pb, 33, 32)), secret.data());
  EXPECT_EQ(secret, expected);
}

TEST_F(ECDHFiles, DeriveKeysIsHkdfOfSharedX) {
  const Bytes x = openssl_derive(key_file("p256_a.pem"), key_file("p256_b_pub.pem"));
  const Bytes pb = public_point(b_pub_);
  const Bytes salt(seal_salt, seal_salt + 8), info(seal_info, seal_info + 8);
  // HKDF makes its output block by block and cuts it at the end, so a shorter request is a prefix
  // of a longer one: the 48 bytes asked for below must equal the first 48 of these 64.
  const Bytes k64 = derived(a_, pb, 64, salt, info);
  EXPECT_EQ(k64, openssl_hkdf(x, salt, info, 64));
  EXPECT_EQ(derived(a_, pb, 48, salt, info), slice(k64, 0, 48));
  EXPECT_EQ(derived(b_, public_point(a_pub_), 48, salt, info), slice(k64, 0, 48));
  // A 3-byte salt and a 30-byte info show that the lengths passed in are used, not the 8 bytes
  // that sealing takes of each.
  const Bytes salt2 = {1, 2, 3}, info2 = counting(9, 30, 7);
  EXPECT_EQ(derived(a_, pb, 100, salt2, info2), openssl_hkdf(x, salt2, info2, 100));
}

TEST(ECDHGenerated, FreshPairsAgreeAndDiffer) {
  ECDH r, s;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(s.ok());
  const Bytes pr = public_point(r), ps = public_point(s);
  EXPECT_NE(pr, ps);
  EXPECT_EQ(pr[0], 0x04);
  EXPECT_EQ(shared_secret(r, ps), shared_secret(s, pr));
  // A failed agreement writes zeros, so two failures would also compare equal above. This rules
  // that out.
  EXPECT_NE(shared_secret(r, ps), Bytes(32, 0));
}

TEST(ECDHLoad, FileForms) {
  TempDir dir;
  const std::string missing = dir.file("missing.pem");
  // The constructor itself prints the message, so the capture has to begin before the key is made.
  testing::internal::CaptureStderr();
  ECDH none(missing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ECDSA: failed to load ECDH key from '" + missing + "'\n");
  EXPECT_FALSE(none.ok());

  // A file that loads but holds an RSA key is refused silently; only ok() tells.
  testing::internal::CaptureStderr();
  ECDH rsa(key_file("rsa.pem"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(rsa.ok());

  // A key on another curve, or with the point at infinity, is held but has
  // no P-256 point to give.
  for (const char* name : {"p384.pem", "p256_infinity_pub.pem", "p256_order_scalar_nopub.pem"}) {
    ECDH held(key_file(name));
    EXPECT_TRUE(held.ok()) << name;
    // The 0xAA filling shows that the zeros expected below were written by the call and were not
    // there before.
    Bytes out(65, 0xAA);
    EXPECT_EQ(held.export_public_key(out.data()), 0u) << name;
    EXPECT_EQ(out, Bytes(65, 0)) << name;
  }

  // A public key exports the point the openssl tool sees.
  ECDH pub(key_file("p256_a_pub.pem"));
  ASSERT_TRUE(pub.ok());
  // In this DER form the point is the last field, so the final 65 bytes are the tag, x and y,
  // whatever the length of the header before them.
  const Bytes spki =
      run_capture("openssl pkey -pubin -in " + key_file("p256_a_pub.pem") + " -outform DER");
  ASSERT_GE(spki.size(), 65u);
  EXPECT_EQ(public_point(pub), slice(spki, spki.size() - 65, 65));
}

// Without an agreement there is nothing to give out: zeros and one line.
TEST_F(ECDHFiles, FailedAgreementWritesZerosAndSaysWhy) {
  const Bytes good = public_point(b_pub_);
  Bytes off_curve = good;
  // Byte 64 is the lowest byte of y. For a given x only y and p - y lie on the curve, so a y that
  // is off by one does not.
  off_curve[64] ^= 1;
  Bytes compressed_tag = good;
  compressed_tag[0] = 0x02;
  // The hybrid form of the very same point: its tag carries y's parity.
  Bytes hybrid_tag = good;
  // An even y gives tag 0x06 and an odd one 0x07. The tag is thus consistent with the point, and
  // the refusal can only be due to the form.
  hybrid_tag[0] = static_cast<uint8_t>(0x06 | (good[64] & 1));
  Bytes x_too_big = good;
  // Bytes 1 to 32 become 0xFF, which makes x equal to 2^256 - 1, above the field's prime; y stays
  // as it was.
  std::fill(x_too_big.begin() + 1, x_too_big.begin() + 33, 0xFF);
  ECDH p384(key_file("p384.pem"));
  ECDH rsa(key_file("rsa.pem"));
  ECDH zero_scalar(key_file("p256_zero_scalar.pem"));
  ECDH order_scalar(key_file("p256_order_scalar.pem"));
  ECDH infinity_pub(key_file("p256_infinity_pub.pem"));
  ECDH zero_scalar_nopub(key_file("p256_zero_scalar_nopub.pem"));
  struct Case {
    const char* name;
    // A reference, not a copy: the keys above and the fixture's must live as long as the table.
    const ECDH& key;
    Bytes peer;
    std::string message;
    bool words_agree;  // the word form always encodes with tag 0x04
  } cases[] = {
      {"off the curve", a_, off_curve, kBadPeer, false},
      {"all zero", a_, Bytes(65, 0), kBadPeer, false},
      {"compressed tag", a_, compressed_tag, kBadPeer, true},
      {"hybrid tag", a_, hybrid_tag, kBadPeer, true},
      {"x above p", a_, x_too_big, kBadPeer, false},
      {"public key only", a_pub_, good, kNoPrivate, false},
      {"P-384 key", p384, good, kNoPrivate, false},
      {"RSA key", rsa, good, kNoPrivate, false},
      {"zero scalar", zero_scalar, good, kNoPrivate, false},
      {"scalar equal to the order", order_scalar, good, kNoPrivate, false},
      {"point at infinity", infinity_pub, good, kNoPrivate, false},
      {"zero scalar, no point", zero_scalar_nopub, good, kNoPrivate, false},
  };
  for (const Case& c : cases) {
    Bytes point(65, 0xAA), secret(32, 0xAA), secret_words(32, 0xAA), keys(48, 0xAA);
    // The order of the four calls matters: point, secret, word form, derive_keys. The expected
    // stderr below is put together in the same order.
    testing::internal::CaptureStderr();
    c.key.compute_shared_point(c.peer.data(), point.data());
    c.key.compute_shared_secret(c.peer.data(), secret.data());
    // The word form gets only bytes 1 to 64, so a bad tag in byte 0 is lost and the good
    // coordinates agree. Bad coordinates still fail.
    c.key.compute_shared_secret(words_of(slice(c.peer, 1, 32)), words_of(slice(c.peer, 33, 32)),
                                secret_words.data());
    EXPECT_FALSE(
        c.key.derive_keys(c.peer.data(), keys.data(), keys.size(), seal_salt, 8, seal_info, 8));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(point, Bytes(65, 0)) << c.name;
    EXPECT_EQ(secret, Bytes(32, 0)) << c.name;
    EXPECT_EQ(keys, Bytes(48, 0)) << c.name;
    // The word form's secret must be zeros exactly when no agreement is expected, so this checks
    // both kinds of case.
    EXPECT_EQ(secret_words == Bytes(32, 0), !c.words_agree) << c.name;
    const std::string words_line = c.words_agree ? "" : c.message;
    // One line for each failing call: four as a rule, three where only the tag is wrong, since the
    // word form then succeeds silently.
    EXPECT_EQ(err, c.message + c.message + words_line + c.message) << c.name;
  }
}

// A blob for recipient R: R's point, then prefix and plaintext, then room for the tag.
Bytes plain_blob(const ECDH& recipient, size_t len, uint8_t seed) {
  // The pattern fills the whole blob and the point then overwrites its first 65 bytes, so `len`
  // must be at least 65. The last 32 bytes are filler that sealing replaces with the tag.
  Bytes blob = counting(seed, len, 7);
  const Bytes point = public_point(recipient);
  std::copy(point.begin(), point.end(), blob.begin());
  return blob;
}

TEST_F(ECDHFiles, SealThenOpenRestoresPayload) {
  const struct {
    // The overhead is 97 bytes, 65 for the point and 32 for the tag. What is left after clear_len
    // is the payload: 4, 0, 0, 103, 0 and 4084 bytes here, so empty payloads and ones that end
    // within a 16-byte AES block are both covered.
    size_t len, clear_len;
  } cases[] = {{101, 0}, {101, 4}, {107, 10}, {200, 0}, {1000, 903}, {4096 + 97 + 5, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " clear_len " << c.clear_len);
    ECDH sender;
    const Bytes plain = plain_blob(a_, c.len, static_cast<uint8_t>(c.len));
    Bytes blob = plain;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sender.in_place_encrypt(blob.data(), blob.size(), c.clear_len),
              static_cast<int>(c.len));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Sealing replaces the recipient's point with the sender's, which is what the recipient needs
    // to reach the same keys.
    EXPECT_EQ(slice(blob, 0, 65), public_point(sender));
    EXPECT_EQ(slice(blob, 65, c.clear_len), slice(plain, 65, c.clear_len));
    const size_t payload = c.len - 97 - c.clear_len;
    // An empty payload is equal to itself, so the inequality can only be asked of one with bytes
    // in it; with four or more, a chance match is very unlikely.
    if (payload >= 4) {
      EXPECT_NE(slice(blob, 65 + c.clear_len, payload), slice(plain, 65 + c.clear_len, payload));
    }

    testing::internal::CaptureStderr();
    // Sealing returns the whole length, opening only the clear prefix plus the payload. For 200
    // bytes that is 200 and then 103, and the plaintext stays at offset 65.
    EXPECT_EQ(a_.in_place_decrypt(blob.data(), blob.size(), c.clear_len),
              static_cast<int>(c.len - 97));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "in_place_decrypt size " + std::to_string(c.len - 97) + "\n");
    EXPECT_EQ(slice(blob, 65, c.len - 97), slice(plain, 65, c.len - 97));
  }
}

// The blob's layout taken apart with the openssl tool: keys by HKDF of the
// shared x, payload by AES-128-CTR from a zero counter, tag by HMAC over the
// clear prefix and the ciphertext.
TEST_F(ECDHFiles, SealedBlobMatchesOpensslPrimitives) {
  TempDir dir;
  const size_t len = 150, clear_len = 10, payload = len - 97 - clear_len;
  const Bytes plain = plain_blob(a_pub_, len, 3);
  Bytes blob = plain;
  // The sender is a key from a file, not a fresh one, so that the openssl tool can derive the same
  // x from the fixture files.
  ASSERT_EQ(b_.in_place_encrypt(blob.data(), blob.size(), clear_len), static_cast<int>(len));
  EXPECT_EQ(slice(blob, 0, 65), public_point(b_pub_));

  const Bytes x = openssl_derive(key_file("p256_a.pem"), key_file("p256_b_pub.pem"));
  const Bytes keys =
      openssl_hkdf(x, Bytes(seal_salt, seal_salt + 8), Bytes(seal_info, seal_info + 8), 48);
  ASSERT_EQ(keys.size(), 48u);
  write_file(dir.file("payload"), slice(plain, 65 + clear_len, payload));
  // The first 16 of the 48 key bytes are the AES key and the other 32 the HMAC key. The 32 hex
  // zeros are the 16-byte starting counter, and the keystream starts at the payload, not at the
  // clear prefix.
  EXPECT_EQ(run_capture("openssl enc -aes-128-ctr -K " + hex_of(slice(keys, 0, 16)) + " -iv " +
                        std::string(32, '0') + " -in " + dir.file("payload")),
            slice(blob, 65 + clear_len, payload));
  // The tag covers 53 bytes from offset 65: 10 clear and 43 of ciphertext. The sender's point is
  // not among them; it counts through the keys derived from it.
  write_file(dir.file("covered"), slice(blob, 65, len - 97));
  EXPECT_EQ(run_capture("openssl dgst -sha256 -binary -mac HMAC -macopt hexkey:" +
                        hex_of(slice(keys, 16, 32)) + " " + dir.file("covered")),
            slice(blob, len - 32, 32));
}

// Any single flipped bit, in the point, the clear prefix, the ciphertext or
// the tag, fails the tag check and leaves the buffer as it was.
TEST_F(ECDHFiles, EveryFlippedBitIsRejected) {
  for (size_t clear_len : {size_t{0}, size_t{10}}) {
    SCOPED_TRACE(testing::Message() << "clear_len " << clear_len);
    ECDH sender;
    Bytes sealed = plain_blob(a_, 97 + clear_len + 4, 0x40);
    ASSERT_EQ(sender.in_place_encrypt(sealed.data(), sealed.size(), clear_len),
              static_cast<int>(sealed.size()));
    size_t rejected = 0, tried = 0;
    testing::internal::CaptureStderr();
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit, ++tried) {
      Bytes blob = sealed;
      // Bit 523, for instance, is bit 3 of byte 65, the first byte after the point.
      blob[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      const Bytes before = blob;
      if (a_.in_place_decrypt(blob.data(), blob.size(), clear_len) == -1 && blob == before) {
        ++rejected;
      } else {
        ADD_FAILURE() << "bit " << bit << " accepted or buffer changed";
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Each try must give exactly one mismatch line, also when the flipped bit is in the point:
    // opening then reports a mismatch, not the bad-peer line. The size check below leaves no room
    // for other output.
    size_t lines = 0;
    for (size_t at = 0; (at = err.find(kMismatch, at)) != std::string::npos;
         at += kMismatch.size()) {
      ++lines;
    }
    EXPECT_EQ(lines, tried);
    EXPECT_EQ(err.size(), tried * kMismatch.size()) << "nothing but mismatch lines";
    EXPECT_EQ(rejected, tried);
  }
}

// The tag covers the bytes from 65 to 107 whatever the split, so it matches for either clear_len.
// Sender and recipient must therefore agree on clear_len by other means: opened with 0, the
// keystream starts at byte 65 instead of 75, and the 33 payload bytes come out wrong.
TEST_F(ECDHFiles, OtherClearLenPassesTagButNotPayload) {
  ECDH sender;
  const Bytes plain = plain_blob(a_, 140, 5);
  Bytes blob = plain;
  ASSERT_EQ(sender.in_place_encrypt(blob.data(), blob.size(), 10), 140);
  testing::internal::CaptureStderr();
  EXPECT_EQ(a_.in_place_decrypt(blob.data(), blob.size(), 0), 43);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "in_place_decrypt size 43\n");
  EXPECT_NE(slice(blob, 75, 33), slice(plain, 75, 33));
}

// Refusals come before anything is read or written.
TEST_F(ECDHFiles, RefusedSizesLeaveBufferUntouched) {
  const struct {
    size_t len, clear_len;
  } cases[] = {
      {100, 0}, {97, 0}, {0, 0}, {150, 54}, {150, SIZE_MAX}, {size_t{INT_MAX} + 1, 0},
  };
  ECDH sender;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " clear_len " << c.clear_len);
    const Bytes plain = plain_blob(a_, 150, 1);
    // The buffer has 150 bytes whatever length the case claims, so a refusal that came after
    // touching the data could run past its end.
    Bytes blob = plain;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sender.in_place_encrypt(blob.data(), c.len, c.clear_len), -2);
    EXPECT_EQ(a_.in_place_decrypt(blob.data(), c.len, c.clear_len), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(blob, plain);
  }
  // The clear prefix may take all but the tag: the payload is then empty.
  Bytes blob = plain_blob(a_, 150, 1);
  ASSERT_EQ(sender.in_place_encrypt(blob.data(), 150, 53), 150);
  testing::internal::CaptureStderr();
  EXPECT_EQ(a_.in_place_decrypt(blob.data(), 150, 53), 53);
  // The text is not needed, but the capture must be ended: googletest allows only one at a time.
  testing::internal::GetCapturedStderr();
}

// Sealing without an agreement would give a blob under keys anyone can
// compute: it is refused, and so is opening without a private key.
TEST_F(ECDHFiles, SealingAndOpeningNeedAnAgreement) {
  Bytes bad_recipient = plain_blob(a_, 120, 2);
  bad_recipient[64] ^= 1;
  const Bytes bad_before = bad_recipient;
  ECDH sender;
  testing::internal::CaptureStderr();
  // -1 means that the agreement or the tag failed, where -2 is for sizes that are refused.
  EXPECT_EQ(sender.in_place_encrypt(bad_recipient.data(), bad_recipient.size(), 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kBadPeer);
  EXPECT_EQ(bad_recipient, bad_before);

  const Bytes plain = plain_blob(b_, 120, 2);
  Bytes blob = plain;
  testing::internal::CaptureStderr();
  EXPECT_EQ(a_pub_.in_place_encrypt(blob.data(), blob.size(), 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoPrivate);
  EXPECT_EQ(blob, plain);

  // This seals the buffer that the refused attempt left unchanged, so it still begins with b's
  // point.
  ASSERT_EQ(a_.in_place_encrypt(blob.data(), blob.size(), 0), 120);
  const Bytes sealed = blob;
  testing::internal::CaptureStderr();
  EXPECT_EQ(b_pub_.in_place_decrypt(blob.data(), blob.size(), 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoPrivate);
  EXPECT_EQ(blob, sealed);
  // The wrong recipient's tag does not match.
  testing::internal::CaptureStderr();
  // The blob now begins with a's own point, so a_ agrees with itself here and gets other keys than
  // those it sealed with for b.
  EXPECT_EQ(a_.in_place_decrypt(blob.data(), blob.size(), 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kMismatch);
  EXPECT_EQ(blob, sealed);
}

}  // namespace
