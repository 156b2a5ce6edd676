// fwimage info, crc, convert and key on the firmware and key fixtures, checked
// against the toolchain's objcopy views, srec_cat, zlib and the openssl command.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"

namespace {

using namespace fwe2e;

// Pairs an input file and its command-line options with the output the program must give for them.
// loaded_fixtures() builds these records and PrintsBoundsSizeAndDigests runs both crc and info on
// each one, so a single record fixes the bounds text, the size and both digests. The later tests
// skip the table: the JSON and convert ones derive their expected bytes from arm.bin through
// image_proper(), and the key ones from what openssl prints. Tests that write files do so in a
// TempDir of their own, so they share no state and can run in any order.
struct Loaded {
  const char* name;
  std::string file;
  std::vector<std::string> options;
  std::string bounds;  // the eight bound lines of info
  Bytes proper;        // the image proper
};

// The first three bounds are offsets into flash and the ro and rx ones are addresses, with flash
// starting at 0x40000: offset 0x4000 is address 0x44000. The ELF rows have separate ro and rx
// ranges that end at the real contents, while in the HEX rows both ranges span the whole padded
// image, from base to 0x44800.
std::vector<Loaded> loaded_fixtures() {
  const Bytes arm = image_proper(elf_fixture("arm.bin"));
  const Bytes riscv = image_proper(elf_fixture("riscv.bin"));
  // The unsigned layout puts the header area in the 1 KiB before the data.
  Bytes arm_plain(1024 + arm.size(), 0xFF);
  // The first 1024 bytes stay 0xFF, so the --plain row expects 1024 + 2048 = 3072 bytes, which
  // matches its bounds: 0x4800 - 0x3c00 = 0xc00.
  std::copy(arm.begin(), arm.end(), arm_plain.begin() + 1024);
  return {
      {"ARM ELF",
       elf_fixture("arm.elf"),
       {},
       "low:             0x00004000\nhigh:            0x00004800\nbase:            0x00004000\n"
       "ro_base:         0x00044000\nrx_base:         0x00044400\nro_end:          0x000444e0\n"
       "rx_end:          0x000444b0\nok:              true\n",
       arm},
      {"RISC-V ELF",
       elf_fixture("riscv.elf"),
       {},
       "low:             0x00004000\nhigh:            0x00004800\nbase:            0x00004000\n"
       "ro_base:         0x00044000\nrx_base:         0x00044400\nro_end:          0x000444d4\n"
       "rx_end:          0x000444a2\nok:              true\n",
       riscv},
      {"HEX, signed layout",
       elf_fixture("arm.hex"),
       {},
       "low:             0x00004000\nhigh:            0x00004800\nbase:            0x00004000\n"
       "ro_base:         0x00044000\nrx_base:         0x00044000\nro_end:          0x00044800\n"
       "rx_end:          0x00044800\nok:              true\n",
       arm},
      {"HEX, unsigned layout",
       elf_fixture("arm.hex"),
       {"--plain"},
       "low:             0x00004000\nhigh:            0x00004800\nbase:            0x00003c00\n"
       "ro_base:         0x00043c00\nrx_base:         0x00043c00\nro_end:          0x00044800\n"
       "rx_end:          0x00044800\nok:              true\n",
       arm_plain},
  };
}

// info and crc; the CRC-32 equals zlib's over the image proper.
TEST(FwimageInfo, PrintsBoundsSizeAndDigests) {
  for (const Loaded& k : loaded_fixtures()) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = {k.file};
    args.insert(args.end(), k.options.begin(), k.options.end());
    // The command goes in front last, so that it sits at args[0] and can be swapped for info below
    // while the file and options stay the same.
    args.insert(args.begin(), "crc");
    const Outcome crc = fwimage(args);
    EXPECT_TRUE(e2e::exited_with(crc, 0)) << crc.err;
    EXPECT_EQ(crc.out, crc_text(k.proper) + "\n");
    args[0] = "info";
    const Outcome o = fwimage(args);
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
    // The size and both digests cover the padded image proper, not just the bytes up to ro_end:
    // for arm.elf that is 2048 bytes, although ro_end is only 0x4e0 past ro_base.
    EXPECT_EQ(o.out, k.bounds + "size:            " + std::to_string(k.proper.size()) +
                         "\ncrc32:           " + crc_text(k.proper) +
                         "\nsha256:          " + sha_text(k.proper) + "\nsigned:          no\n");
  }
}

// An ELF image that lost bytes past the end of flash: shown, with ok false and status 1.
TEST(FwimageInfo, ShowsAnImageThatLostBytes) {
  // Status 1 must not suppress the report, so both streams are checked. The newline before "ok:"
  // ties the match to the start of a line. Flash offsets run from 0 to 0x7ffff, which makes 80000,
  // printed in hex, the first one outside.
  const Outcome o = fwimage({"info", elf_fixture("handmade/past_buffer.elf")});
  EXPECT_TRUE(e2e::exited_with(o, 1)) << o.err;
  EXPECT_NE(o.out.find("\nok:              false\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("illegal adr 80000\n"), std::string::npos);
}

// The numbers are those of the ARM ELF row in decimal: rx_end 0x444b0 is 279728. The digests are
// quoted strings, while ok and signed are bare booleans. In the python3 step the quoted EOF keeps
// the shell from expanding the JSON, and the closing EOF lands on a line of its own only because
// the output ends with a newline.
TEST(FwimageInfo, JsonHoldsTheSameFields) {
  const Bytes arm = image_proper(elf_fixture("arm.bin"));
  const Outcome o = fwimage({"info", "--json", elf_fixture("arm.elf")});
  EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
  EXPECT_EQ(o.out,
            "{\"low\": 16384, \"high\": 18432, \"base\": 16384, \"ro_base\": 278528, "
            "\"rx_base\": 279552, \"ro_end\": 279776, \"rx_end\": 279728, \"ok\": true, "
            "\"size\": 2048, \"crc32\": \"" +
                crc_text(arm) + "\", \"sha256\": \"" + sha_text(arm) + "\", \"signed\": false}\n");
  // Any JSON reader takes it.
  EXPECT_EQ(
      shell("python3 -c 'import json,sys; print(json.load(sys.stdin)[\"rx_end\"])' <<'EOF'\n" +
            o.out + "EOF"),
      "279728\n");
}

// Raw binary, directly and as the peers read our Intel HEX.
TEST(FwimageConvert, BinaryAndHexMatchObjcopyAndSrecCat) {
  const test::TempDir dir;
  const Bytes arm = image_proper(elf_fixture("arm.bin"));
  for (const std::string& in : {elf_fixture("arm.elf"), elf_fixture("arm.hex")}) {
    SCOPED_TRACE(in);
    const Outcome bin = fwimage({"convert", in, dir.file("out.bin")});
    EXPECT_TRUE(e2e::exited_with(bin, 0)) << bin.err;
    EXPECT_EQ(test::read_file(dir.file("out.bin")), arm);

    const Outcome hex = fwimage({"convert", in, dir.file("out.hex")});
    EXPECT_TRUE(e2e::exited_with(hex, 0)) << hex.err;
    // objcopy starts its binary at the lowest address in the HEX file, so the result compares
    // directly with arm, with no gap in front.
    shell("objcopy -I ihex -O binary " + dir.file("out.hex") + " " + dir.file("objcopy.bin"));
    EXPECT_EQ(test::read_file(dir.file("objcopy.bin")), arm);
    // srec_cat warns of a file without an end-of-file record, and of nothing here.
    EXPECT_EQ(e2e::lines_of(test::read_text(dir.file("out.hex"))).back(), ":00000001FF");
    // The negative offset moves the data from 0x44000 down to 0. Without it the binary would begin
    // with a filler of 0x44000 bytes and could not equal arm.
    const Outcome srec = e2e::run({"/usr/bin/srec_cat", dir.file("out.hex"), "-intel", "-offset",
                                   "-0x44000", "-o", dir.file("srec.bin"), "-binary"});
    EXPECT_TRUE(e2e::exited_with(srec, 0)) << srec.err;
    EXPECT_EQ(srec.err, "");
    EXPECT_EQ(test::read_file(dir.file("srec.bin")), arm);
    // The same bytes at the same addresses as objcopy's own HEX of the ELF.
    const std::string ours = e2e::flash_of_hex(dir.file("out.hex"));
    const std::string theirs = e2e::flash_of_hex(elf_fixture("arm.hex"));
    // The comparison stops at 0x4e0 bytes past offset 0x4000, where the ARM ELF's contents end
    // (ro_end 0x444e0). Beyond that our file holds the padding up to 2 KiB.
    EXPECT_EQ(ours.substr(0, 0x4000 + 0x4E0), theirs.substr(0, 0x4000 + 0x4E0));
  }
}

TEST(FwimageConvert, TextFormatsPaddingAndExplicitFormat) {
  const test::TempDir dir;
  const Bytes arm = image_proper(elf_fixture("arm.bin"));
  std::string c_array = "{\n";
  std::string dump;
  // The image is a multiple of 2048 bytes and so of 16. That keeps the read at i + 12 inside the
  // buffer and guarantees that the last row of the C array is complete and ends with a newline
  // before the closing brace.
  for (size_t i = 0; i < arm.size(); ++i) {
    char item[8];
    snprintf(item, sizeof item, "0x%02x,", arm[i]);
    c_array += (i % 16 == 0 ? "  " : "") + std::string(item) + (i % 16 == 15 ? "\n" : "");
    if (i % 16 == 0) {
      char line[64];
      // A dump line is the flash address and four little-endian words, so the first one starts
      // with 00044000 and 2048 bytes give 128 lines.
      snprintf(line, sizeof line, "%08zx %08x %08x %08x %08x\n", 0x44000 + i, load_le32(&arm[i]),
               load_le32(&arm[i + 4]), load_le32(&arm[i + 8]), load_le32(&arm[i + 12]));
      dump += line;
    }
  }
  c_array += "};\n";
  // Captures c_array by reference, so it may only be called once the closing brace has been
  // appended. The length is written out as 2048u and holds only while arm.bin rounds up to a
  // single 2 KiB block.
  const auto c_source = [&](const std::string& name, const std::string& macro) {
    const std::string text = "#include <stdint.h>\n\n#define " + macro + "_LENGTH 2048u\n\n" +
                             "const uint8_t " + name + "[] = " + c_array;
    return Bytes(text.begin(), text.end());
  };
  // Takes an absolute end address and appends the pad word 0x11223344 in little-endian byte order.
  // For 0x46000 the file grows from 2048 to 0x2000 bytes, which is 1536 words; for 0x44800 nothing
  // is added. Only whole words are appended, so end must be a multiple of 4 for the size to come
  // out exact.
  const auto padded_to = [&](size_t end) {
    Bytes padded = arm;
    while (padded.size() < end - 0x44000) padded.insert(padded.end(), {0x44, 0x33, 0x22, 0x11});
    return padded;
  };
  // 0xC0000 is the end of flash. The same bytes serve two cases below, because --pad without
  // --pad-to must fill up to there as well.
  const Bytes padded = padded_to(0xC0000);
  // The extension of out selects the format unless args name one with -f or --format. The output
  // names differ from case to case, so a file left by an earlier case can't satisfy a later one.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    Bytes expected;
  };
  const Case cases[] = {
      {"C array by .c", {}, "image.c", c_source("IMAGE", "IMAGE")},
      {"C array by .h", {}, "image.h", c_source("IMAGE", "IMAGE")},
      {"C array with a name", {"--name", "fw_image"}, "named.c", c_source("fw_image", "FW_IMAGE")},
      {"C array by -f with a name", {"-f", "c", "--name", "Fw2"}, "named", c_source("Fw2", "FW2")},
      {"word dump by .txt", {}, "image.txt", Bytes(dump.begin(), dump.end())},
      {"-f wins over the extension", {"-f", "dump"}, "image.bin", Bytes(dump.begin(), dump.end())},
      {"--format bin without an extension", {"--format", "bin"}, "image", arm},
      {"padded with a word", {"--pad", "0x11223344"}, "padded.bin", padded},
      {"padded to an address",
       {"--pad", "0x11223344", "--pad-to", "0x46000"},
       "to.bin",
       padded_to(0x46000)},
      {"padded to an odd word",
       {"--pad", "0x11223344", "--pad-to", "0x44804"},
       "odd.bin",
       padded_to(0x44804)},
      {"padded to the image's end", {"--pad", "0x11223344", "--pad-to", "0x44800"}, "end.bin", arm},
      {"padded to the end of flash",
       {"--pad", "0x11223344", "--pad-to", "0xc0000"},
       "all.bin",
       padded},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = {"convert", elf_fixture("arm.elf"), dir.file(k.out)};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const Outcome o = fwimage(args);
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(test::read_file(dir.file(k.out)), k.expected);
  }
  // Random padding: the image proper stays, the rest reaches the end of flash.
  const Outcome o = fwimage({"convert", "--pad-random", elf_fixture("arm.elf"), dir.file("r.bin")});
  EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
  const Bytes random = test::read_file(dir.file("r.bin"));
  ASSERT_EQ(random.size(), 0x80000u - 0x4000);
  EXPECT_EQ(test::slice(random, 0, arm.size()), arm);
  // Random bytes can't be predicted, so the check is only that the 64 bytes after the image are
  // not all erased flash. The chance of random data failing it is 1 in 2^512.
  EXPECT_NE(test::slice(random, arm.size(), 64), Bytes(64, 0xFF));
  // ... or to the address asked for, also as Intel HEX.
  const Outcome to = fwimage({"convert", "--pad-random", "--pad-to", "0x45000",
                              elf_fixture("arm.elf"), dir.file("r.bin")});
  EXPECT_TRUE(e2e::exited_with(to, 0)) << to.err;
  const Bytes random_to = test::read_file(dir.file("r.bin"));
  // 0x45000 - 0x44000 is 0x1000. As r.bin already holds the much longer result of the previous
  // run, this also requires the file to be replaced rather than overwritten in place.
  ASSERT_EQ(random_to.size(), 0x1000u);
  EXPECT_EQ(test::slice(random_to, 0, arm.size()), arm);
  EXPECT_NE(test::slice(random_to, arm.size(), 64), Bytes(64, 0xFF));
  const Outcome hex = fwimage({"convert", "--pad", "0x11223344", "--pad-to", "0x46000",
                               elf_fixture("arm.elf"), dir.file("to.hex")});
  EXPECT_TRUE(e2e::exited_with(hex, 0)) << hex.err;
  const std::string flash = e2e::flash_of_hex(dir.file("to.hex"));
  const Bytes to_46000 = padded_to(0x46000);
  // The string is indexed by flash offset, so address 0x44000 is at 0x4000 and the padding ends at
  // 0x6000. From there to the end of the 512 KiB everything must read as erased.
  EXPECT_EQ(flash.substr(0x4000, 0x2000), std::string(to_46000.begin(), to_46000.end()));
  EXPECT_EQ(flash.substr(0x6000), std::string(0x80000 - 0x6000, '\xFF'));
}

// The C source compiles as it stands, with gcc's warnings as errors, and
// holds the image proper under its name and length.
TEST(FwimageConvert, CSourceCompiles) {
  const test::TempDir dir;
  const Bytes arm = image_proper(elf_fixture("arm.bin"));
  for (const char* name : {"", "firmware"}) {
    SCOPED_TRACE(name);
    // Without --name the array is IMAGE and the macro IMAGE_LENGTH; with firmware the macro
    // becomes FIRMWARE_LENGTH, upper-cased, while the array keeps its spelling.
    const std::string array = *name == '\0' ? "IMAGE" : name;
    std::string macro = array + "_LENGTH";
    for (char& c : macro) c = static_cast<char>(toupper(c));
    std::vector<std::string> args = {"convert", elf_fixture("arm.elf"), dir.file("image.h")};
    if (*name != '\0') args.insert(args.end(), {"--name", name});
    const Outcome o = fwimage(args);
    ASSERT_TRUE(e2e::exited_with(o, 0)) << o.err;
    // The static assertion ties the macro to the real array size at compile time. At run time the
    // program writes the array to standard output and returns 0 only if fwrite took the full
    // length, so the captured output can be compared with the image.
    test::write_file(dir.file("main.c"),
                     "#include <stdio.h>\n#include \"image.h\"\n"
                     "_Static_assert(sizeof " +
                         array + " == " + macro +
                         ", \"length\");\n"
                         "int main(void) {\n"
                         "  return fwrite(" +
                         array + ", 1, " + macro + ", stdout) == " + macro + " ? 0 : 1;\n}\n");
    const Outcome cc = e2e::run({"/usr/bin/gcc", "-std=c11", "-pedantic", "-Wall", "-Wextra",
                                 "-Werror", "-o", dir.file("main"), dir.file("main.c")});
    ASSERT_TRUE(e2e::exited_with(cc, 0)) << cc.err;
    const Outcome run = e2e::run({dir.file("main")});
    EXPECT_TRUE(e2e::exited_with(run, 0));
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), arm);
  }
}

// The public point as openssl shows it, printed as two p256_int initialisers.
TEST(FwimageKey, P256PublicKeyAsCSource) {
  for (const char* file : {"p256_a.pem", "p256_a_pub.pem"}) {
    SCOPED_TRACE(file);
    // The DER form of a P-256 public key ends with the uncompressed point, 32 bytes of x and then
    // 32 of y. The last 64 bytes are therefore both coordinates, or 128 hex digits. The expected
    // text comes from the public file in both rounds, so the private key must print the same
    // point.
    const std::string der = shell("openssl pkey -pubin -in " + key_fixture("p256_a_pub.pem") +
                                  " -outform DER | tail -c 64 | od -An -tx1 | tr -d ' \\n'");
    ASSERT_EQ(der.size(), 128u);
    std::string expected;
    for (const char* coord : {"pub_x", "pub_y"}) {
      const std::string be = der.substr(coord[4] == 'x' ? 0 : 64, 64);
      expected += std::string("const p256_int ") + coord + " = {{ ";
      for (int w = 0; w < 8; ++w) {
        // openssl gives the coordinate with the highest byte first, but the initialiser lists the
        // lowest word first: w = 0 takes digits 56 to 63 and w = 7 takes digits 0 to 7.
        std::string word = be.substr(56 - 8 * w, 8);
        for (char& c : word) c = static_cast<char>(toupper(c));
        expected += "0x" + word + (w < 7 ? ", " : " }};\n");
      }
    }
    const Outcome o = fwimage({"key", key_fixture(file)});
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.out, expected);
  }
}

// The modulus words equal openssl's modulus; n0inv times the lowest word is -1.
TEST(FwimageKey, RsaConstantsAsCSource) {
  for (const char* file : {"rsa2048.pem", "rsa3072_pub.pem"}) {
    SCOPED_TRACE(file);
    // Besides choosing openssl's -pubin, this stands for the key size in the rom_rr check below,
    // since the public fixture is the 3072-bit one. Another fixture in the list would need the two
    // separated.
    const bool pub = std::string(file).find("_pub") != std::string::npos;
    std::string modulus = shell(std::string("openssl rsa ") + (pub ? "-pubin " : "") + "-in " +
                                key_fixture(file) + " -noout -modulus 2>/dev/null");
    modulus = modulus.substr(modulus.find('=') + 1);
    modulus.pop_back();
    for (char& c : modulus) c = static_cast<char>(tolower(c));
    // Zeros in front bring the modulus to 768 hex digits, the 96 words of the printed array. A
    // 2048-bit modulus has 512 digits and gets 256 zeros, so words 64 to 95 are zero. The
    // subtraction is unsigned, so a fixture must not exceed 3072 bits.
    modulus.insert(0, 768 - modulus.size(), '0');
    std::string words;
    for (int w = 0; w < 96; ++w)
      words += "0x" + modulus.substr(760 - 8 * w, 8) + (w < 95 ? ", " : "");

    const Outcome o = fwimage({"key", key_fixture(file), "--name", "rom"});
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
    const std::vector<std::string> lines = e2e::lines_of(o.out);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    EXPECT_EQ(lines[0], "const uint32_t rom[96] = {" + words + "};");
    const uint32_t n0 = static_cast<uint32_t>(std::stoul(modulus.substr(760, 8), nullptr, 16));
    // The prefix is 29 characters long, which is where the next statement cuts out the eight hex
    // digits. It is an ASSERT so that a different line is never parsed as a number.
    ASSERT_EQ(lines[1].rfind("const uint32_t rom_n0inv = 0x", 0), 0u) << lines[1];
    const auto n0inv = static_cast<uint32_t>(std::stoul(lines[1].substr(29, 8), nullptr, 16));
    // The product wraps modulo 2^32, where -1 is 0xFFFFFFFF. This checks the constant by its
    // defining property, without computing an inverse here.
    EXPECT_EQ(static_cast<uint32_t>(n0inv * n0), 0xFFFFFFFFu);
    // Unlike the modulus array, which has 96 words for both keys, rom_rr follows the key size: 64
    // words for 2048 bits and 96 for 3072. Only the declarations of this line and the next are
    // compared, not their values.
    EXPECT_EQ(
        lines[2].rfind("const uint32_t rom_rr[" + std::string(pub ? "96" : "64") + "] = {", 0), 0u)
        << lines[2];
    EXPECT_EQ(lines[3].rfind("const uint32_t rom_n0inv256[8] = {", 0), 0u) << lines[3];
  }
}

}  // namespace
