// Raw binaries in fwimage and the flasher: --address places the file's first
// byte; a signed binary goes back through info, crc, verify, convert and into
// bootsim. Without --address a file that is neither ELF nor Intel HEX is
// refused by fwimage and named on the flasher's terminal. And Intel HEX with
// extended linear address records, as srec_cat writes it, loads in both.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"

namespace {

using namespace fwe2e;
using e2e::exited_with;
using e2e::killed_by;

const std::string kNoTty = "/nonexistent/ttyE2E";

struct Flashed {
  Outcome flasher;
  std::vector<std::string> received;
  std::string flash;
};

Flashed flash(const std::vector<std::string>& args) {
  e2e::Device device({});
  Flashed r;
  if (device.path().empty()) {
    ADD_FAILURE() << "bootsim did not come up";
    return r;
  }
  std::vector<std::string> argv = {FLASHER_BIN, "--device=" + device.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  r.flasher = e2e::run(argv);
  const Outcome d = device.finish();
  EXPECT_TRUE(exited_with(d, 0)) << d.err;
  r.received = device.received();
  r.flash = device.flash();
  return r;
}

// Erased flash with bytes at the buffer index.
std::string flash_with(const Bytes& bytes, size_t index) {
  std::string flash(e2e::kFlashSize, '\xFF');
  std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<std::ptrdiff_t>(index));
  return flash;
}

TEST(RawBinary, SignedBinaryGoesBackThroughEveryCommandAndIntoTheDevice) {
  const test::TempDir dir;
  const std::string fuses = dir.file("fuses.bin");
  const std::string info = dir.file("info.bin");
  test::write_file(fuses, test::counting(0x10, 512, 3));
  test::write_file(info, test::counting(0x80, 512, 7));
  const std::string rsa = key_fixture("rsa2048.pem");
  const std::string p256 = key_fixture("p256_a.pem");
  const std::vector<std::string> keys = {"--rsa",   rsa,   "--ecdsa", p256,
                                         "--fuses", fuses, "--info",  info};

  // Signed from the ELF, and from the toolchain's raw view of it placed with --address.
  const std::string signed_bin = dir.file("signed.bin");
  const std::string from_raw = dir.file("from_raw.bin");
  std::vector<std::string> args = {"sign", elf_fixture("arm.elf"), signed_bin};
  args.insert(args.end(), keys.begin(), keys.end());
  ASSERT_TRUE(exited_with(fwimage(args), 0));
  args = {"sign", elf_fixture("arm.bin"), from_raw, "--address", "0x44000"};
  args.insert(args.end(), keys.begin(), keys.end());
  const Outcome signed_raw = fwimage(args);
  ASSERT_TRUE(exited_with(signed_raw, 0)) << signed_raw.err;
  const Bytes image = test::read_file(signed_bin);
  ASSERT_EQ(image.size(), 2048u);

  for (const std::string& bin : {signed_bin, from_raw}) {
    SCOPED_TRACE(bin);
    // Where the image lies is no part of its signatures.
    for (const char* address : {"0x44000", "0x40000", "278528"}) {
      std::vector<std::string> verify = {"verify",  bin,  "--address", address, "--rsa",  rsa,
                                         "--ecdsa", p256, "--fuses",   fuses,   "--info", info};
      const Outcome v = fwimage(verify);
      EXPECT_TRUE(exited_with(v, 0)) << address << ": " << v.out << v.err;
      EXPECT_EQ(v.out,
                "image_size: ok\nkey_modulus: ok\nkey_n0inv: ok\nimg_hash_word: ok\n"
                "fuses_hash_word: ok\ninfo_hash_word: ok\nrsa_signature: ok\n"
                "ecdsa_type: ok\necdsa_signature: ok\n");
    }
    const Bytes bytes = test::read_file(bin);
    const Outcome crc = fwimage({"crc", "--address=0x44000", bin});
    EXPECT_TRUE(exited_with(crc, 0));
    EXPECT_EQ(crc.out, crc_text(bytes) + "\n");
  }

  const Outcome shown = fwimage({"info", signed_bin, "--address", "0x44000"});
  EXPECT_TRUE(exited_with(shown, 0)) << shown.err;
  for (const char* line :
       {"low:             0x00004000\n", "high:            0x00004800\n",
        "base:            0x00004000\n", "ro_base:         0x00044000\n",
        "ro_end:          0x00044800\n", "size:            2048\n", "signed:          yes\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
  }

  // Converted to Intel HEX and back, the same bytes.
  const std::string hex = dir.file("signed.hex");
  const std::string back = dir.file("back.bin");
  EXPECT_TRUE(exited_with(fwimage({"convert", "--address", "0x44000", signed_bin, hex}), 0));
  EXPECT_TRUE(exited_with(fwimage({"convert", hex, back}), 0));
  EXPECT_EQ(test::read_file(back), image);
  EXPECT_EQ(e2e::flash_of_hex(hex), flash_with(image, 0x4000));

  // Flashed as it is: the device holds it at its address, as after flashing its HEX.
  const Flashed raw = flash({"--input=" + signed_bin, "--address=0x44000"});
  EXPECT_TRUE(exited_with(raw.flasher, 0)) << raw.flasher.err;
  EXPECT_EQ(raw.flasher.err, "");
  EXPECT_TRUE(raw.flash == flash_with(image, 0x4000));
  const Flashed from_hex = flash({"--input=" + hex});
  EXPECT_EQ(raw.flasher.out, from_hex.flasher.out);
  EXPECT_EQ(raw.received, from_hex.received);
  EXPECT_TRUE(raw.flash == from_hex.flash);
}

TEST(RawBinary, FwimageRefusesAFileThatIsNeitherElfNorHex) {
  const test::TempDir dir;
  const std::string raw = elf_fixture("arm.bin");
  const std::string text = dir.file("notes.txt");
  test::write_file(text, std::string("firmware 1.2\n"));
  const std::string empty = dir.file("empty");
  test::write_file(empty, std::string());
  // A raw binary that happens to hold a line that starts with a colon.
  const std::string colon = dir.file("colon.bin");
  test::write_file(colon, Bytes{0x00, 0x01, '\n', ':', 0x7F, '\n', 0x00});
  const std::string longer = dir.file("longer.bin");
  test::write_file(longer, Bytes(2049, 0x5A));
  const std::string hint = " (a raw binary needs --address ADDR, the flash address of its start)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // all of standard error
  };
  const Case cases[] = {
      {"a raw binary",
       {"info", raw},
       "fwimage info: " + raw + ": neither ELF nor Intel HEX" + hint},
      {"text without a record",
       {"crc", text},
       "fwimage crc: " + text + ": neither ELF nor Intel HEX" + hint},
      {"an empty file",
       {"verify", empty, "--ecdsa", key_fixture("p256_a_pub.pem")},
       "fwimage verify: " + empty + ": neither ELF nor Intel HEX" + hint},
      {"a binary with a colon line",
       {"convert", colon, dir.file("out.hex")},
       "short record :\x7F\nfwimage convert: " + colon + ": cannot load it as Intel HEX" + hint},
      {"an address below flash",
       {"sign", raw, dir.file("out.bin"), "--ecdsa", key_fixture("p256_a.pem"), "--address",
        "0x3ffff"},
       "fwimage sign: --address: '0x3ffff' is not a number from 0x40000 to 0xbffff"},
      {"an address past flash",
       {"info", raw, "--address", "0xc0000"},
       "fwimage info: --address: '0xc0000' is not a number from 0x40000 to 0xbffff"},
      {"an address that is no number",
       {"crc", raw, "--address", "flash"},
       "fwimage crc: --address: 'flash' is not a number from 0x40000 to 0xbffff"},
      {"a binary past the end of flash",
       {"crc", longer, "--address", "0xbf800"},
       "raw image '" + longer + "' at bf800 reaches past the end of flash at c0000\nfwimage crc: " +
           longer + ": cannot load it as a raw binary"},
      {"an empty binary",
       {"crc", empty, "--address", "0x44000"},
       "fwimage crc: " + empty + ": holds no data in the flash window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = fwimage(c.args);
    EXPECT_TRUE(exited_with(o, 2)) << o.code;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err + "\n");
  }
  EXPECT_FALSE(exists(dir.file("out.hex")));
  EXPECT_FALSE(exists(dir.file("out.bin")));
}

// The flasher's result for a file without a record stays "nothing to flash";
// only a terminal is told about --address.
TEST(RawBinary, FlasherNamesAddressOnATerminalOnly) {
  const std::string raw = elf_fixture("arm.bin");
  const std::string warn = "WARN: no data to flash..\n";
  const Outcome piped = e2e::run({FLASHER_BIN, "--input=" + raw, "--device=" + kNoTty});
  EXPECT_TRUE(exited_with(piped, 1));
  EXPECT_EQ(piped.err, warn);

  struct Case {
    const char* name;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {"no record", raw,
       warn + "'" + raw +
           "' holds no Intel HEX record: for a raw binary, give --address=ADDR, the flash "
           "address of its first byte\n"},
      // Records, but no data: an Intel HEX file, nothing to add.
      {"records without data", e2e::fixture("empty.hex"), warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    e2e::Child flasher({FLASHER_BIN, "--input=" + c.input, "--device=" + kNoTty},
                       terminal.screen());
    terminal.release();
    const Outcome o = flasher.finish();
    EXPECT_TRUE(exited_with(o, 1));
    EXPECT_EQ(terminal.shown(), c.err);
  }
}

TEST(RawBinary, FlasherRefusesABadAddressOrABinaryThatDoesNotFit) {
  const test::TempDir dir;
  const std::string longer = dir.file("longer.bin");
  test::write_file(longer, Bytes(2049, 0x5A));
  const Outcome bad =
      e2e::run({FLASHER_BIN, "--input=" + longer, "--device=" + kNoTty, "--address=0x3ffff"});
  EXPECT_TRUE(exited_with(bad, 1));
  EXPECT_EQ(bad.err, "--address wants a flash address from 0x40000 to 0xbffff, not '0x3ffff'\n");

  const Outcome past =
      e2e::run({FLASHER_BIN, "--input=" + longer, "--device=" + kNoTty, "--address", "0xbf800"});
  EXPECT_TRUE(killed_by(past, SIGABRT)) << past.code;
  EXPECT_EQ(past.err, "raw image '" + longer +
                          "' at bf800 reaches past the end of flash at c0000\ncannot load from '" +
                          longer + "'\n");
}

// srec_cat writes extended linear address records (and a start linear
// address): fwimage and the flasher load its file as they load the ELF.
TEST(LinearHex, SrecCatHexLoadsAsTheElf) {
  const test::TempDir dir;
  const std::string hex = dir.file("arm.srec.hex");
  shell("srec_cat " + elf_fixture("arm.bin") +
        " -binary -offset 0x44000 -execution-start-address 0x44445 -o " + hex + " -intel");
  ASSERT_NE(test::read_text(hex).find(":020000040004F6\n"), std::string::npos);
  const std::string elf = elf_fixture("arm.elf");
  // The same image proper; info's other bounds come from the ELF's sections.
  for (const std::string cmd : {"crc", "info"}) {
    SCOPED_TRACE(cmd);
    const Outcome from_hex = fwimage({cmd, hex});
    const Outcome from_elf = fwimage({cmd, elf});
    EXPECT_TRUE(exited_with(from_hex, 0)) << from_hex.err;
    EXPECT_EQ(from_hex.err, "");
    const size_t digests = cmd == "crc" ? 0 : from_elf.out.find("crc32:");
    const std::string want = from_elf.out.substr(digests, from_elf.out.find("signed:") - digests);
    EXPECT_NE(from_hex.out.find(want), std::string::npos) << from_hex.out;
  }
  const Flashed from_hex = flash({"--input=" + hex});
  const Flashed from_elf = flash({"--input=" + elf});
  EXPECT_TRUE(exited_with(from_hex.flasher, 0)) << from_hex.flasher.err;
  EXPECT_EQ(from_hex.received, from_elf.received);
  EXPECT_TRUE(from_hex.flash == from_elf.flash);
}

}  // namespace
