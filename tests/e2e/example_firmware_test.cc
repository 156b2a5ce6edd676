// examples/firmware, built with its own Makefile into the build directory:
// the flasher takes the ELF as it is, and so does fwimage sign, whose signed
// image flashes too. The flash bootsim keeps is compared with the
// toolchain's own binary view of the ELF.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

// Builds the example into its own directory under the build tree.
std::string build_example(const std::string& name) {
  const std::string out = std::string(BUILD_DIR) + "/examples/firmware/" + name;
  std::filesystem::remove_all(out);
  const Outcome o = run(
      {"/usr/bin/make", "-s", "-C", std::string(SOURCE_DIR) + "/examples/firmware", "OUT=" + out});
  EXPECT_TRUE(exited_with(o, 0)) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  return out;
}

Flashed flash(const std::string& input) { return flash_into_bootsim(input); }

void expect_clean_record(const std::vector<std::string>& received) {
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0], "rescue");
  for (size_t i = 1; i < received.size(); ++i) {
    EXPECT_NE(received[i].find(" digest=ok"), std::string::npos) << received[i];
    EXPECT_EQ(received[i].find("refused"), std::string::npos) << received[i];
  }
}

TEST(ExampleFirmware, BuildsAndFlashesAsItIsAndSigned) {
  const std::string out = build_example("as_built");
  const std::string elf = out + "/firmware.elf";
  ASSERT_TRUE(std::filesystem::exists(elf));

  // What the toolchain says the image is: its loadable bytes from 0x44000.
  const std::string bin = out + "/firmware.bin";
  ASSERT_TRUE(exited_with(run({"/usr/bin/arm-none-eabi-objcopy", "-O", "binary", elf, bin}), 0));
  const std::string bytes = read_text(bin);
  ASSERT_GT(bytes.size(), 0x400u);
  std::string want(kFlashSize, '\xFF');
  want.replace(0x4000, bytes.size(), bytes);

  const Flashed as_built = flash(elf);
  EXPECT_TRUE(exited_with(as_built.flasher, 0)) << as_built.flasher.err;
  EXPECT_EQ(as_built.flasher.err, "");
  expect_clean_record(as_built.received);
  EXPECT_TRUE(as_built.flash == want);

  const std::string keys = std::string(FIXTURES_DIR) + "/keys/";
  const std::string signed_hex = out + "/signed.hex";
  const Outcome sign = run({FWIMAGE_BIN, "sign", elf, signed_hex, "--ecdsa", keys + "p256_a.pem"});
  ASSERT_TRUE(exited_with(sign, 0)) << sign.err;
  const Outcome verify =
      run({FWIMAGE_BIN, "verify", signed_hex, "--ecdsa", keys + "p256_a_pub.pem"});
  EXPECT_TRUE(exited_with(verify, 0)) << verify.out << verify.err;

  const Flashed signed_run = flash(signed_hex);
  EXPECT_TRUE(exited_with(signed_run.flasher, 0)) << signed_run.flasher.err;
  expect_clean_record(signed_run.received);
  EXPECT_TRUE(signed_run.flash == flash_of_hex(signed_hex));
  // Signing wrote the header and left everything from the vector table on alone.
  EXPECT_NE(signed_run.flash.substr(0x4000, 0x400), want.substr(0x4000, 0x400));
  EXPECT_TRUE(signed_run.flash.substr(0x4400) == want.substr(0x4400));
}

}  // namespace
