// The flasher takes an ELF executable as its input, told by the ELF magic: it
// sends the frames and leaves the flash contents that the toolchain's own
// Intel HEX of the same executable gives.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using namespace e2e;

std::string elf_fixture(const std::string& name) {
  return std::string(FIXTURES_DIR) + "/elf/" + name;
}

Flashed flash(const std::string& input) { return flash_into_bootsim(input, {"-v"}); }

// The flash holds the toolchain's binary view of the executable (objcopy -O
// binary, whose gap fill matches the linker's padding) at its load address.
TEST(FlasherElfInput, FlashesTheExecutablesLoadableBytes) {
  for (const char* name : {"arm", "riscv"}) {
    SCOPED_TRACE(name);
    const Flashed elf = flash(elf_fixture(std::string(name) + ".elf"));
    EXPECT_TRUE(exited_with(elf.flasher, 0)) << elf.flasher.err;
    const test::Bytes bin = test::read_file(elf_fixture(std::string(name) + ".bin"));
    std::string expected(kFlashSize, '\xFF');
    std::copy(bin.begin(), bin.end(), expected.begin() + 0x4000);
    EXPECT_TRUE(elf.flash == expected);
    ASSERT_FALSE(elf.received.empty());
    for (const std::string& line : elf.received) {
      EXPECT_TRUE(line == "rescue" || line.find("digest=ok") != std::string::npos) << line;
    }
  }
  // Where objcopy's Intel HEX of it holds the same bytes, the whole run is the same.
  const Flashed elf = flash(elf_fixture("arm.elf"));
  const Flashed hex = flash(elf_fixture("arm.hex"));
  EXPECT_EQ(elf.flasher.out, hex.flasher.out);
  EXPECT_EQ(elf.received, hex.received);
  EXPECT_TRUE(elf.flash == hex.flash);
}

// An executable that does not load ends the run as a HEX file that does not
// load: the loader's lines, the flasher's, and abort; the tty is never opened.
TEST(FlasherElfInput, AnExecutableThatDoesNotLoadAborts) {
  struct Case {
    const char* file;
    std::string err_ends;
  };
  const Case cases[] = {
      {"handmade/wrong_entry.elf",
       "Or your .ld file does not have same entry as in the vector table?\ncannot load from '" +
           elf_fixture("handmade/wrong_entry.elf") + "'\n"},
      {"handmade/x86_64.elf", "cannot load from '" + elf_fixture("handmade/x86_64.elf") + "'\n"},
      // Bytes past the end of flash: not a partial image on the device.
      {"handmade/past_buffer.elf",
       "cannot load from '" + elf_fixture("handmade/past_buffer.elf") + "'\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const Outcome o =
        run({FLASHER_BIN, "--input=" + elf_fixture(k.file), "--device=/nonexistent/ttyE2E"});
    EXPECT_TRUE(killed_by(o, SIGABRT)) << o.err;
    ASSERT_GE(o.err.size(), k.err_ends.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - k.err_ends.size()), k.err_ends);
    EXPECT_EQ(o.err.find("cannot open device"), std::string::npos);
  }
}

}  // namespace
