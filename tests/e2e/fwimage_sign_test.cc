// fwimage sign, verify, seal and open: signatures that verify with fwimage and
// with the openssl command, each tampered field caught by its own line, and
// sealed blobs that open only untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"

namespace {

using namespace fwe2e;

// Run by expect_openssl_verifies to cut the stored signatures out of a signed binary, so that
// openssl judges them independently of fwimage's own verify.
const std::string kExtract = std::string(FIXTURES_DIR) + "/fwimage/extract_signature.py";

// The fuses and info blocks and a pair of blobs for the swap, in a temporary directory.
struct Inputs {
  test::TempDir dir;
  // fuses.bin and other_fuses.bin are generated alike except for the first argument to counting,
  // which lets a test swap one for the other to get a plausible but wrong fuse block.
  Inputs() {
    test::write_file(dir.file("fuses.bin"), test::counting(0x10, 512, 3));
    test::write_file(dir.file("info.bin"), test::counting(0x80, 512, 7));
    test::write_file(dir.file("other_fuses.bin"), test::counting(0x11, 512, 3));
    // "test firmware", the banner in .rodata, occurs once.
    test::write_file(dir.file("from.bin"), std::string("test firmware"));
    // Both blobs are 13 bytes long and differ in case alone, so a search of the output shows which
    // one it holds, and the size that info reports must be 13.
    test::write_file(dir.file("to.bin"), std::string("TEST FIRMWARE"));
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// openssl prints a single line such as "Modulus=C0FFEE" with a newline after it. Cutting after the
// '=' and dropping the last character leaves the bare hex digits that the extraction script takes
// as an argument. The file must hold an RSA public key, since there is no output to cut otherwise.
std::string modulus_hex(const std::string& pub) {
  std::string m = shell("openssl rsa -pubin -in " + pub + " -noout -modulus 2>/dev/null");
  m = m.substr(m.find('=') + 1);
  m.pop_back();
  return m;
}

// Checks the stored signatures of a signed binary with the openssl command.
void expect_openssl_verifies(const Inputs& in, const std::string& bin, const std::string& rsa_pub,
                             const std::string& ecdsa_pub, const std::string& hashes) {
  // An empty key path means the image has no signature of that kind, and its half is skipped. The
  // RSA-only arguments, such as the hashes file, are then never read.
  if (!rsa_pub.empty()) {
    // The RSA signature is checked against the hashes file that sign left beside the image, not
    // against the image itself. Here openssl takes the SHA-256 of that file and compares it with
    // what the signature holds.
    shell(kExtract + " rsa " + bin + " " + modulus_hex(rsa_pub) + " " + in.file("rsa.sig"));
    EXPECT_EQ(shell("openssl dgst -sha256 -verify " + rsa_pub + " -signature " +
                    in.file("rsa.sig") + " " + hashes),
              "Verified OK\n");
  }
  if (!ecdsa_pub.empty()) {
    // The ECDSA signature goes into a DER file because openssl dgst expects that form for ECDSA.
    // The script also writes out the bytes it covers, so this check needs no side file from sign.
    shell(kExtract + " ecdsa " + bin + " " + in.file("ecdsa.der") + " " + in.file("body.bin"));
    EXPECT_EQ(shell("openssl dgst -sha256 -verify " + ecdsa_pub + " -signature " +
                    in.file("ecdsa.der") + " " + in.file("body.bin")),
              "Verified OK\n");
  }
}

// These must stand in the order in which verify prints them, because the tests compare its whole
// output as one string. An image with both signatures gives image_size, these six lines and the
// two ECDSA ones, nine in all.
const char kRsaLines[] =
    "key_modulus: ok\nkey_n0inv: ok\nimg_hash_word: ok\nfuses_hash_word: ok\n"
    "info_hash_word: ok\nrsa_signature: ok\n";
const char kEcdsaLines[] = "ecdsa_type: ok\necdsa_signature: ok\n";

TEST(FwimageSign, SignedImagesVerifyHereAndWithOpenssl) {
  struct Case {
    const char* name;
    std::string rsa;    // key fixture, "" for none
    std::string ecdsa;  // key fixture, "" for none
    bool swap;
    // Compared with the modulus_bits line of info, which reads 0 for an image signed with ECDSA
    // alone.
    unsigned modulus_bits;
  };
  const Case cases[] = {
      {"RSA-2048", "rsa2048", "", false, 2048},
      {"RSA-3072 with a swap", "rsa3072", "", true, 3072},
      {"ECDSA with a swap", "", "p256_a", true, 0},
      {"both with a swap", "rsa2048", "p256_a", true, 2048},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Inputs in;
    std::vector<std::string> sign = {"sign", elf_fixture("arm.elf"), in.file("signed.hex")};
    std::vector<std::string> verify = {"verify", in.file("signed.hex")};
    // Copied before any option is added, so both commands start from the same image and then
    // differ in how they get the hashes: verify works from the fuses and info blocks,
    // verify_hashes from the side file.
    std::vector<std::string> verify_hashes = verify;
    const std::string rsa_pub = k.rsa.empty() ? "" : key_fixture(k.rsa + "_pub.pem");
    const std::string ecdsa_pub = k.ecdsa.empty() ? "" : key_fixture(k.ecdsa + "_pub.pem");
    if (!k.rsa.empty()) {
      sign.insert(sign.end(),
                  {"--rsa", key_fixture(k.rsa + ".pem"), "--fuses", in.file("fuses.bin"), "--info",
                   in.file("info.bin"), "--side-files", in.file("side")});
      verify.insert(verify.end(), {"--rsa", rsa_pub, "--fuses", in.file("fuses.bin"), "--info",
                                   in.file("info.bin")});
      // The side.hashes file comes from sign's --side-files option, which is given a path without
      // the ending. It takes the place of --fuses and --info here.
      verify_hashes.insert(verify_hashes.end(),
                           {"--rsa", rsa_pub, "--hashes", in.file("side.hashes")});
    }
    if (!k.ecdsa.empty()) {
      sign.insert(sign.end(), {"--ecdsa", key_fixture(k.ecdsa + ".pem")});
      verify.insert(verify.end(), {"--ecdsa", ecdsa_pub});
      verify_hashes.insert(verify_hashes.end(), {"--ecdsa", ecdsa_pub});
    }
    if (k.swap) sign.insert(sign.end(), {"--swap", in.file("from.bin"), in.file("to.bin")});

    const Outcome s = fwimage(sign);
    ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
    EXPECT_EQ(s.out, "");
    // Built from the same conditions as the command lines above, so a check that is missing, extra
    // or out of order breaks the comparison.
    const std::string expected = std::string("image_size: ok\n") +
                                 (k.rsa.empty() ? "" : kRsaLines) +
                                 (k.ecdsa.empty() ? "" : kEcdsaLines);
    const Outcome v = fwimage(verify);
    EXPECT_TRUE(e2e::exited_with(v, 0)) << v.err;
    EXPECT_EQ(v.out, expected);
    if (!k.rsa.empty()) {
      const Outcome h = fwimage(verify_hashes);
      EXPECT_TRUE(e2e::exited_with(h, 0)) << h.err;
      // "image_size: ok" and its newline are 15 characters, so substr(15) drops that line. It is
      // put back in front with the "hashes: ok" line after it, and the remaining lines must be the
      // same as with the full blocks.
      EXPECT_EQ(h.out, "image_size: ok\nhashes: ok\n" + expected.substr(15));
    }

    // The swap landed in the body, and the header records it.
    ASSERT_TRUE(
        e2e::exited_with(fwimage({"convert", in.file("signed.hex"), in.file("signed.bin")}), 0));
    const Bytes image = test::read_file(in.file("signed.bin"));
    const std::string text(image.begin(), image.end());
    // The banner occurs once in the input, so after a swap the old text must be gone and the new
    // one present, and without a swap the other way round. Comparing with k.swap covers both
    // directions.
    EXPECT_EQ(text.find("test firmware") == std::string::npos, k.swap);
    EXPECT_EQ(text.find("TEST FIRMWARE") != std::string::npos, k.swap);
    const Outcome info = fwimage({"info", in.file("signed.hex")});
    // The offset counts from the executable part, 1 KiB into the ELF's image; the
    // ELF's header template is zero past its tag.
    const size_t at = text.find("TEST FIRMWARE");
    // An example: a banner found at 0x5a0 in the binary is 0x1a0 into the executable part and must
    // be shown as 0x001a0. Without a swap the search gives npos, so the offset is taken as 0 and
    // nothing is subtracted.
    char swap_lines[96];
    snprintf(swap_lines, sizeof swap_lines, "swap_size:       %d\nswap_offset:     0x%05zx\n",
             k.swap ? 13 : 0, k.swap ? at - 0x400 : 0);
    EXPECT_NE(info.out.find("signed:          yes\n"), std::string::npos) << info.out;
    // The size counts the 1 KiB header as well as the 1 KiB body: 0x400 + 0x400 = 0x800.
    EXPECT_NE(info.out.find("image_size:      0x00000800\n"), std::string::npos);
    EXPECT_NE(info.out.find(swap_lines), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("modulus_bits:    " + std::to_string(k.modulus_bits) + "\n"),
              std::string::npos);
    expect_openssl_verifies(in, in.file("signed.bin"), rsa_pub, ecdsa_pub, in.file("side.hashes"));
  }
}

// One signed image, then one tampered copy per field: exactly the checks
// that cover that field fail.
TEST(FwimageVerify, EachTamperedFieldFailsItsChecks) {
  const Inputs in;
  const Outcome s = fwimage({"sign", elf_fixture("arm.elf"), in.file("signed.bin"), "--rsa",
                             key_fixture("rsa2048.pem"), "--ecdsa", key_fixture("p256_a.pem"),
                             "--fuses", in.file("fuses.bin"), "--info", in.file("info.bin")});
  ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
  const Bytes good = test::read_file(in.file("signed.bin"));
  // The offsets flipped below run up to 0x500, so the size has to be settled before the image is
  // indexed.
  ASSERT_EQ(good.size(), 0x800u);

  struct Case {
    const char* name;
    // The flip changes the lowest bit of that byte. Cases with no offset leave the image alone and
    // pass verify a wrong key or fuse block instead.
    size_t offset;  // byte to flip, or SIZE_MAX for none
    std::string rsa_key;
    std::string fuses;
    std::string ecdsa_key;
    std::set<std::string> failing;
  };
  const std::string rsa = key_fixture("rsa2048_pub.pem");
  const std::string ecdsa = key_fixture("p256_a_pub.pem");
  const std::string fuses = in.file("fuses.bin");
  const size_t none = SIZE_MAX;
  // The sets show what each check covers. A header byte from 392 on breaks the image hash, and
  // with it the RSA signature, but not the ECDSA one, which a body byte does break. Byte 391
  // upsets img_hash_word alone, so it belongs to the stored value and not to the hashed bytes.
  // Wrong fuses fail the RSA signature too, because it covers their hash, while the image hash
  // still holds.
  const Case cases[] = {
      {"untouched", none, rsa, fuses, ecdsa, {}},
      {"a body byte",
       0x500,
       rsa,
       fuses,
       ecdsa,
       {"img_hash_word", "rsa_signature", "ecdsa_signature"}},
      {"header byte 392, the first Himg covers",
       392,
       rsa,
       fuses,
       ecdsa,
       {"img_hash_word", "rsa_signature"}},
      {"a header byte after the ECDSA fields",
       1000,
       rsa,
       fuses,
       ecdsa,
       {"img_hash_word", "rsa_signature"}},
      {"header byte 391, outside every digest", 391, rsa, fuses, ecdsa, {"img_hash_word"}},
      {"the modulus", 500, rsa, fuses, ecdsa, {"key_modulus", "img_hash_word", "rsa_signature"}},
      {"the signature", 100, rsa, fuses, ecdsa, {"rsa_signature"}},
      {"the ECDSA r",
       910,
       rsa,
       fuses,
       ecdsa,
       {"img_hash_word", "rsa_signature", "ecdsa_signature"}},
      {"the image size", 809, rsa, fuses, ecdsa, {"image_size", "img_hash_word", "rsa_signature"}},
      {"the wrong RSA key",
       none,
       key_fixture("rsa3072_pub.pem"),
       fuses,
       ecdsa,
       {"key_modulus", "key_n0inv", "rsa_signature"}},
      {"the wrong ECDSA key", none, rsa, fuses, key_fixture("p256_b_pub.pem"), {"ecdsa_signature"}},
      {"the wrong fuses",
       none,
       rsa,
       in.file("other_fuses.bin"),
       ecdsa,
       {"fuses_hash_word", "rsa_signature"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from the untouched image, so flips do not add up from one case to the next.
    Bytes image = good;
    if (k.offset != none) image[k.offset] ^= 0x01;
    write_hex_of(in.file("tampered.hex"), image, 0x44000, in.dir);
    const Outcome v = fwimage({"verify", in.file("tampered.hex"), "--rsa", k.rsa_key, "--fuses",
                               k.fuses, "--info", in.file("info.bin"), "--ecdsa", k.ecdsa_key});
    EXPECT_TRUE(e2e::exited_with(v, k.failing.empty() ? 0 : 1)) << v.err;
    // A failed check is a result and not an error: it shows in the exit status and on stdout, and
    // stderr stays empty.
    EXPECT_EQ(v.err, "");
    std::set<std::string> failed;
    size_t checks = 0;
    for (const std::string& line : e2e::lines_of(v.out)) {
      ++checks;
      const size_t colon = line.find(": ");
      ASSERT_NE(colon, std::string::npos) << line;
      // A failing line carries an explanation after the colon instead of a fixed word, so whatever
      // is not exactly "ok" counts as a failure.
      if (line.substr(colon + 2) != "ok") failed.insert(line.substr(0, colon));
    }
    // One size line, six RSA lines and two ECDSA lines. The count is the same in failing cases,
    // which shows that verify goes on after the first failed check.
    EXPECT_EQ(checks, 9u) << v.out;
    EXPECT_EQ(failed, k.failing) << v.out;
  }
  // The lines say what differs.
  Bytes image = good;
  // Byte 809 is the second byte of the little-endian size. Flipping its lowest bit turns 0x08 into
  // 0x09, so 0x00000800 reads as 0x00000900.
  image[809] ^= 0x01;
  write_hex_of(in.file("tampered.hex"), image, 0x44000, in.dir);
  // Without --rsa the six RSA lines are not printed, and the ECDSA signature still holds because
  // it does not cover the size field.
  const Outcome v = fwimage({"verify", in.file("tampered.hex"), "--ecdsa", ecdsa});
  EXPECT_EQ(v.out,
            "image_size: 0x00000900 in the header, the image has 0x00000800\n"
            "ecdsa_type: ok\necdsa_signature: ok\n");
}

// A template's bytes stay wherever the signer writes nothing, and are covered.
TEST(FwimageSign, TemplateBytesStayWhereNothingIsWritten) {
  const Inputs in;
  // 1024 bytes, the whole header, with a pattern that is not blank, so a byte that the signer
  // cleared or overwrote would show.
  Bytes templ = test::counting(0x30, 1024, 5);
  test::write_file(in.file("template.bin"), templ);
  const Outcome s = fwimage({"sign", elf_fixture("arm.elf"), in.file("signed.bin"), "--template",
                             in.file("template.bin"), "--rsa", key_fixture("rsa2048.pem"),
                             "--ecdsa", key_fixture("p256_a.pem"), "--fuses", in.file("fuses.bin"),
                             "--info", in.file("info.bin")});
  ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
  const Bytes image = test::read_file(in.file("signed.bin"));
  ASSERT_EQ(image.size(), 0x800u);
  // The bytes no field of the signer covers: 0-3, 392-419, 812-899, 968-987, 992-1015.
  for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{
           {0, 4}, {392, 420}, {812, 900}, {968, 988}, {992, 1016}}) {
    SCOPED_TRACE(from);
    // The pairs are half-open: {392, 420} compares the 28 bytes from 392 to 419.
    EXPECT_EQ(test::slice(image, from, to - from), test::slice(templ, from, to - from));
  }
  // The body is the ELF's own.
  EXPECT_EQ(test::slice(image, 1024, 0x400),
            test::slice(image_proper(elf_fixture("arm.bin")), 1024, 0x400));
  write_hex_of(in.file("signed.hex"), image, 0x44000, in.dir);
  const Outcome v =
      fwimage({"verify", in.file("signed.hex"), "--rsa", key_fixture("rsa2048_pub.pem"), "--fuses",
               in.file("fuses.bin"), "--info", in.file("info.bin"), "--ecdsa",
               key_fixture("p256_a_pub.pem")});
  // The kept bytes from 392 on count in the image hash, so this passes only if sign hashed the
  // header with the template already in place.
  EXPECT_TRUE(e2e::exited_with(v, 0)) << v.out;
}

// A blob is swapped only where the swapped bytes reach the output: not in the
// header of a HEX image, which signing overwrites with its template, and not
// past the image's end, where a section that no segment fills lets the search
// run on into erased bytes that are never written. Each refusal is one line,
// status 1, and no output.
TEST(FwimageSign, SwapRefusesBlobsTheOutputWouldNotHold) {
  const Inputs in;
  Bytes hex_image = image_proper(elf_fixture("arm.bin"));
  const std::string marker = "HEADER BLOB 0001";
  // The 16-byte marker goes to offset 0x100 of an image based at 0x44000, which gives the address
  // 0x44100 in the expected message and lies well inside the 0x400-byte header.
  std::copy(marker.begin(), marker.end(), hex_image.begin() + 0x100);
  write_hex_of(in.file("marked.hex"), hex_image, 0x44000, in.dir);
  test::write_file(in.file("header_from.bin"), marker);
  test::write_file(in.file("header_to.bin"), std::string("header blob 0002"));
  // Eight real bytes followed by eight 0xff, the value of erased flash. Found at 0x447f8, the
  // first half ends exactly at the image's end, 0x44800, and the second half matches bytes beyond
  // it.
  test::write_file(in.file("tail_from.bin"), "TAILMARK" + std::string(8, '\xff'));
  // As long as the blob it would replace, as is the header pair, so a difference in length cannot
  // be the cause of the refusal.
  test::write_file(in.file("tail_to.bin"), std::string("tailmark12345678"));
  const std::string past_data = elf_fixture("handmade/sections_past_data.elf");
  struct Case {
    const char* name;
    std::string image, from, to, line;
  };
  const Case cases[] = {
      {"in a HEX image's header", in.file("marked.hex"), in.file("header_from.bin"),
       in.file("header_to.bin"),
       "fwimage sign: --swap: " + in.file("header_from.bin") +
           " lies in the image's header at 0x44100, which signing overwrites"},
      {"running past the image into erased flash", past_data, in.file("tail_from.bin"),
       in.file("tail_to.bin"),
       "fwimage sign: --swap: " + in.file("tail_from.bin") +
           " at 0x447f8 runs past the image's end at 0x44800"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The refusal must not depend on the kind of signature, so both kinds are tried with the same
    // expected line.
    for (const bool rsa : {false, true}) {
      SCOPED_TRACE(rsa ? "RSA" : "ECDSA");
      std::vector<std::string> args = {"sign",   k.image, in.file("signed.hex"),
                                       "--swap", k.from,  k.to};
      if (rsa) {
        args.insert(args.end(), {"--rsa", key_fixture("rsa2048.pem"), "--fuses",
                                 in.file("fuses.bin"), "--info", in.file("info.bin")});
      } else {
        args.insert(args.end(), {"--ecdsa", key_fixture("p256_a.pem")});
      }
      const Outcome o = fwimage(args);
      EXPECT_TRUE(e2e::exited_with(o, 1)) << o.err;
      expect_one_line(o, k.line);
      EXPECT_FALSE(exists(in.file("signed.hex")));
    }
  }
}

TEST(FwimageSeal, OpensWhatWasSealedAndRefusesAnyFlippedBit) {
  const Inputs in;
  const Bytes secret = test::counting(1, 40);
  test::write_file(in.file("secret.bin"), secret);
  // With 0 the whole secret is encrypted and the comparison of the clear prefix is between empty
  // slices. With 10 the first ten bytes must be readable in the blob.
  for (const int clear : {0, 10}) {
    SCOPED_TRACE(clear);
    const std::string n = std::to_string(clear);
    const Outcome s = fwimage({"seal", "--to", key_fixture("p256_a_pub.pem"), "--clear", n,
                               in.file("secret.bin"), in.file("sealed.bin")});
    ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
    const Bytes sealed = test::read_file(in.file("sealed.bin"));
    // The 97 extra bytes are a 65-byte point in front of the data and a 32-byte tag behind it. For
    // the 40-byte secret that puts the data at 65 to 104 and the tag at 105 to 136.
    ASSERT_EQ(sealed.size(), secret.size() + 97);
    // The clear prefix stays readable, the rest does not.
    EXPECT_EQ(test::slice(sealed, 65, clear), test::slice(secret, 0, clear));
    // Eight bytes are compared and not one, since a single encrypted byte would equal its plain
    // value by chance about once in 256 runs.
    EXPECT_NE(test::slice(sealed, 65 + clear, 8), test::slice(secret, clear, 8));

    const Outcome o = fwimage({"open", "--key", key_fixture("p256_a.pem"), "--clear", n,
                               in.file("sealed.bin"), in.file("opened.bin")});
    ASSERT_TRUE(e2e::exited_with(o, 0)) << o.err;
    // The clear prefix and the decrypted rest must come back joined as one file, without the point
    // or the tag.
    EXPECT_EQ(test::read_file(in.file("opened.bin")), secret);
    // The opened secret must be readable and writable by its owner alone, mode 0600. The mask
    // leaves the file type and special bits out of the comparison.
    EXPECT_EQ(
        std::filesystem::status(in.file("opened.bin")).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // One flipped bit in the point, the clear prefix, the ciphertext or the tag.
    for (const size_t at : {size_t{3}, size_t{65}, sealed.size() - 40, sealed.size() - 1}) {
      SCOPED_TRACE(at);
      Bytes bad = sealed;
      bad[at] ^= 0x80;
      test::write_file(in.file("bad.bin"), bad);
      const Outcome r = fwimage({"open", "--key", key_fixture("p256_a.pem"), "--clear", n,
                                 in.file("bad.bin"), in.file("refused.bin")});
      EXPECT_TRUE(e2e::exited_with(r, 1)) << r.err;
      // The same message is expected wherever the bit was flipped, even in the point, so the
      // output does not tell which part was damaged.
      EXPECT_EQ(r.err, "in_place_decrypt hmac mismatch\nfwimage open: " + in.file("bad.bin") +
                           ": refused: the tag does not match\n");
      EXPECT_FALSE(exists(in.file("refused.bin")));
    }
  }
  // The other key opens nothing.
  const Outcome r = fwimage(
      {"open", "--key", key_fixture("p256_b.pem"), in.file("sealed.bin"), in.file("refused.bin")});
  // The blob left by the last round has a clear prefix of 10 and no --clear is given here. That is
  // not what makes it fail, as a wrong prefix still passes the tag check; the key is.
  EXPECT_TRUE(e2e::exited_with(r, 1)) << r.err;
  EXPECT_FALSE(exists(in.file("refused.bin")));
}

// The blob does not record its clear prefix: open with another one passes
// the tag check and gives wrong bytes, exactly as the README says.
TEST(FwimageSeal, AnotherClearPrefixOpensWithWrongBytes) {
  const Inputs in;
  const Bytes secret = test::counting(1, 64);
  test::write_file(in.file("secret.bin"), secret);
  const Outcome s = fwimage({"seal", "--to", key_fixture("p256_a_pub.pem"), "--clear", "16",
                             in.file("secret.bin"), in.file("sealed.bin")});
  ASSERT_TRUE(e2e::exited_with(s, 0)) << s.err;
  const Bytes sealed = test::read_file(in.file("sealed.bin"));
  // One value on either side of the real prefix of 16: with 8, open decrypts bytes that were never
  // encrypted, and with 24 it leaves encrypted bytes as they are.
  for (const size_t m : {size_t{8}, size_t{24}}) {
    SCOPED_TRACE(m);
    const Outcome o = fwimage({"open", "--key", key_fixture("p256_a.pem"), "--clear",
                               std::to_string(m), in.file("sealed.bin"), in.file("opened.bin")});
    ASSERT_TRUE(e2e::exited_with(o, 0)) << o.err;
    const Bytes opened = test::read_file(in.file("opened.bin"));
    ASSERT_EQ(opened.size(), secret.size());
    // Bytes are right as long as both prefixes call them clear: the first 8 with 8, the first 16
    // with 24. The inequality below asks for at least one wrong byte in the rest, not for all of
    // them to be wrong.
    const size_t right = std::min<size_t>(16, m);
    EXPECT_EQ(test::slice(opened, 0, right), test::slice(secret, 0, right));
    EXPECT_NE(test::slice(opened, right, 64 - right), test::slice(secret, right, 64 - right));
    // Past the real prefix, the ciphertext itself comes out.
    if (m > 16) {
      // With 24, bytes 16 to 23 of the output are bytes 81 to 88 of the blob, copied without
      // decryption.
      EXPECT_EQ(test::slice(opened, 16, m - 16), test::slice(sealed, 65 + 16, m - 16));
    }
  }
}

// With OpenSSL's null provider as the only one, nothing fwimage computes with
// keys can pass: verify, seal and open all fail, and write nothing.
TEST(FwimageOpensslFailure, NothingPassesWithoutAProvider) {
  const Inputs in;
  // The signed image and the sealed blob are made while OpenSSL still works, so the later failures
  // cannot come from bad input.
  ASSERT_TRUE(e2e::exited_with(fwimage({"sign", elf_fixture("arm.elf"), in.file("signed.hex"),
                                        "--ecdsa", key_fixture("p256_a.pem")}),
                               0));
  test::write_file(in.file("secret.bin"), test::counting(1, 16));
  ASSERT_TRUE(e2e::exited_with(fwimage({"seal", "--to", key_fixture("p256_a_pub.pem"),
                                        in.file("secret.bin"), in.file("sealed.bin")}),
                               0));
  // Naming a provider in the configuration keeps OpenSSL from loading its default one by itself,
  // so the null provider, which offers no algorithms, is all there is.
  test::write_file(in.file("null.cnf"),
                   std::string("openssl_conf = init\n[init]\nproviders = providers\n"
                               "[providers]\nnull = null\n[null]\nactivate = 1\n"));
  // Passed on to the fwimage runs through the environment. The three results are collected first
  // and checked after unsetenv, so that no failed check can leave the setting in place for later
  // tests in this process.
  setenv("OPENSSL_CONF", in.file("null.cnf").c_str(), 1);
  const Outcome verify =
      fwimage({"verify", in.file("signed.hex"), "--ecdsa", key_fixture("p256_a_pub.pem")});
  const Outcome seal = fwimage(
      {"seal", "--to", key_fixture("p256_a_pub.pem"), in.file("secret.bin"), in.file("again.bin")});
  const Outcome open = fwimage(
      {"open", "--key", key_fixture("p256_a.pem"), in.file("sealed.bin"), in.file("opened.bin")});
  unsetenv("OPENSSL_CONF");
  EXPECT_TRUE(e2e::exited_with(verify, 1)) << verify.err;
  // The exact text of the failure is left open; what matters is that the signature is not reported
  // as ok.
  EXPECT_EQ(verify.out.find("ecdsa_signature: ok"), std::string::npos) << verify.out;
  // Seal ends with status 2 here, whereas verify and open end with 1, the status they also give
  // for a signature or tag that does not match.
  EXPECT_TRUE(e2e::exited_with(seal, 2)) << seal.err;
  EXPECT_FALSE(exists(in.file("again.bin")));
  EXPECT_TRUE(e2e::exited_with(open, 1)) << open.err;
  EXPECT_FALSE(exists(in.file("opened.bin")));
}

}  // namespace
