// Image::load_elf on firmware built by the ARM and RISC-V toolchains (checked against their
// objcopy output) and on small hand-made files that each bend one rule.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "imagelib/image/image.h"
#include "imagelib/sys/verbose.h"
#include "tests/support/test_util.h"

namespace {

using test::Bytes;
using test::read_file;

const std::string kElfDir = std::string(FIXTURES_DIR) + "/elf/";
const std::string kHandmade = kElfDir + "handmade/";

// Replaces every "%s" in a message template with the path, as the loader prints it.
std::string with_path(std::string text, const std::string& path) {
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at)) {
    text.replace(at, 2, path);
    at += path.size();
  }
  return text;
}

struct Load {
  std::unique_ptr<Image> img = std::make_unique<Image>();
  bool result = false;
  std::string err;
};

Load load(const std::string& path, bool verbose_on = false) {
  Load r;
  verbose = verbose_on;
  testing::internal::CaptureStderr();
  r.result = r.img->load_elf(path);
  r.err = testing::internal::GetCapturedStderr();
  verbose = false;
  return r;
}

struct Bounds {
  int32_t low, base, high;
  uint64_t ro_base, rx_base, ro_end, rx_end;
};

void expect_bounds(const Image& img, const Bounds& b) {
  EXPECT_EQ(img.low, b.low);
  EXPECT_EQ(img.base, b.base);
  EXPECT_EQ(img.high, b.high);
  EXPECT_EQ(img.ro_base, b.ro_base);
  EXPECT_EQ(img.rx_base, b.rx_base);
  EXPECT_EQ(img.ro_end, b.ro_end);
  EXPECT_EQ(img.rx_end, b.rx_end);
}

const Bounds kUntouched = {Image::kSize, 0, 0, 0x840000, 0x840000, 0, 0};

// --- Firmware from the real toolchains -------------------------------------------------------

struct FirmwareCase {
  const char* name;
  Bounds bounds;
  // Listing lines of the RAM-resident .data: its section is outside flash, its initial values
  // are loaded at their flash (physical) address.
  const char* data_section_line;
  const char* data_phdr_line;
};

// Bounds from readelf -S/-l: ro_end is the end of the .data initial values stored behind
// .rodata, rx_end the end of .text.
const FirmwareCase kFirmware[] = {
    {"arm",
     {0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x444e0, 0x444b0},
     "type 00000001; flags 00000003 20000000(@00002000)[00000020] align 4(outside flash)\n",
     "phdr 20000000(@000444c0) [00000020/00000028]\n"},
    {"riscv",
     {0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x444d4, 0x444a2},
     "type 00000001; flags 00000003 80000000(@00002000)[00000020] align 4(outside flash)\n",
     "phdr 80000000(@000444b4) [00000020/00000028]\n"},
};

void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

class FirmwareTest : public testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareTest, LoadsExactlyTheObjcopyImage) {
  const FirmwareCase& c = GetParam();
  const Load r = load(kElfDir + c.name + ".elf");
  EXPECT_TRUE(r.result);
  EXPECT_TRUE(r.img->ok);
  EXPECT_EQ(r.err, "");
  expect_bounds(*r.img, c.bounds);

  const Bytes bin = read_file(kElfDir + c.name + ".bin");
  const size_t at = static_cast<size_t>(c.bounds.low);
  ASSERT_LE(at + bin.size(), sizeof r.img->mem);
  EXPECT_EQ(Bytes(r.img->mem + at, r.img->mem + at + bin.size()), bin);
  // Nothing else was written, .bss included.
  for (size_t i = 0; i < sizeof r.img->mem; ++i) {
    if (i >= at && i < at + bin.size()) continue;
    ASSERT_EQ(r.img->mem[i], 0xFF) << "index " << std::hex << i;
  }
}

TEST_P(FirmwareTest, ListsRamDataOutsideFlashButLoadsItsFlashCopy) {
  const FirmwareCase& c = GetParam();
  const Load r = load(kElfDir + c.name + ".elf", true);
  EXPECT_TRUE(r.result);
  EXPECT_NE(r.err.find(c.data_section_line), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.data_phdr_line), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Toolchains, FirmwareTest, testing::ValuesIn(kFirmware),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ElfLoader, BenchmarkFirmwareLoads) {
  const Load r = load(kElfDir + "big.elf");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.err, "");
  expect_bounds(*r.img, {0x4000, 0x4000, 0x44800, 0x44000, 0x44400, 0x844e0, 0x444b0});
}

// --- Hand-made files: result, messages, bounds -----------------------------------------------

const char kWrongEntry[] =
    "Elf entry point 0x00044444 != start vector 0x00044445\n"
    "Perhaps you forgot DECLARE_VECTORS()?\n"
    "Or your .ld file does not have same entry as in the vector table?\n";
const char kHighEntry[] =
    "Elf entry point 0x100044400 != start vector 0x00044400\n"
    "Perhaps you forgot DECLARE_VECTORS()?\n"
    "Or your .ld file does not have same entry as in the vector table?\n";

struct HandmadeCase {
  const char* file;
  bool result;
  bool ok;
  const char* err;  // "%s" stands for the path
  std::optional<Bounds> bounds;
};

const HandmadeCase kHandmadeCases[] = {
    // Loads that pass the entry check.
    {"rv64.elf", true, true, "",
     Bounds{0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x44500, 0x44500}},
    {"window_edge.elf", true, true, "",
     Bounds{0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x44560, 0x44500}},
    {"low_0c00.elf", true, true, "",
     Bounds{0x800, 0x800, 0x1000, 0x40800, 0x40C00, 0x40D00, 0x40D00}},
    // The highest byte decides the end: one byte into a block claims the whole block.
    {"high_1800.elf", true, true, "", Bounds{0, 0, 0x2000, 0x40000, 0x40400, 0x41801, 0x41801}},
    {"high_17ff.elf", true, true, "", Bounds{0, 0, 0x1800, 0x40000, 0x40400, 0x41800, 0x41800}},
    // A NOBITS section in flash widens ro_end; the zero-filled tail is not written.
    {"memsz_tail.elf", true, true, "",
     Bounds{0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x44600, 0x44500}},
    {"below_sections.elf", true, true, "",
     Bounds{0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x44500, 0x44500}},
    // Bytes past the buffer but inside the window: one line each, ok cleared, result kept.
    {"past_buffer.elf", true, false,
     "illegal adr 80000\nillegal adr 80001\nillegal adr 80002\nillegal adr 80003\n",
     Bounds{0x4000, 0x4000, Image::kSize, 0x44000, 0x44400, 0xC0004, 0x44500}},
    // Loaded, but the entry check fails; the image stays loaded.
    {"wrong_entry.elf", false, true, kWrongEntry,
     Bounds{0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x44500, 0x44500}},
    {"rv64_high_entry.elf", false, true, kHighEntry,
     Bounds{0x4000, 0x4000, 0x4800, 0x44000, 0x44400, 0x44500, 0x44500}},
    // Refused before anything is copied.
    {"x86_64.elf", false, true,
     "Elf machine type is 0x0000003e, expected EM_ARM (0x00000028) or RISCV (0x000000f3)\n",
     kUntouched},
    {"ident_only.elf", false, true, "failed to read Ehdr\n", kUntouched},
    {"text.txt", false, true, "", kUntouched},
    {"three_bytes.bin", false, true, "", kUntouched},
    // No allocated section in flash: every segment byte lies below ro_base.
    {"no_sections.elf", false, true, "no loadable data in flash in '%s'\n", kUntouched},
    // A segment whose bytes are not in the file is refused; the bounds stay unfinished.
    {"phdr_past_eof.elf", false, true, "segment 1 lies outside the file '%s'\n", std::nullopt},
    {"phdr_offset_wrap.elf", false, true, "segment 1 lies outside the file '%s'\n", std::nullopt},
};

void PrintTo(const HandmadeCase& c, std::ostream* os) { *os << c.file; }

class HandmadeTest : public testing::TestWithParam<HandmadeCase> {};

TEST_P(HandmadeTest, ResultMessagesAndBounds) {
  const HandmadeCase& c = GetParam();
  const std::string path = kHandmade + c.file;
  const Load r = load(path);
  EXPECT_EQ(r.result, c.result);
  EXPECT_EQ(r.img->ok, c.ok);
  EXPECT_EQ(r.err, with_path(c.err, path));
  if (c.bounds) expect_bounds(*r.img, *c.bounds);
}

INSTANTIATE_TEST_SUITE_P(Files, HandmadeTest, testing::ValuesIn(kHandmadeCases),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// --- Which bytes land where ------------------------------------------------------------------

struct BytesCase {
  const char* file;
  int32_t index;
  Bytes expected;  // mem[index], mem[index + 1], ...
  const char* why;
};

// The generator fills firmware with (i * 7 + 3) & 0xFF and puts the reset vector at 0x404.
const BytesCase kBytesCases[] = {
    {"below_sections.elf", 0x3FFF, {0xFF, 0x03}, "bytes below the lowest section are skipped"},
    {"memsz_tail.elf", 0x44FF, {0xFC, 0xFF, 0xFF}, "only p_filesz bytes are written"},
    {"past_buffer.elf", 0x7FFFC, {0xA0, 0xA1, 0xA2, 0xA3}, "the buffer's last bytes"},
    {"low_0c00.elf", 0x0BFF, {0xFF, 0x00}, "the block below the image stays blank"},
    {"low_0c00.elf", 0x0C04, {0x41, 0x0C, 0x04, 0x00}, "the vector is read from 0x0C04"},
    {"window_edge.elf", 0x453F, {0xFF, 0x00, 0x01, 0x02}, "data copy at its physical address"},
    {"phdr_past_eof.elf", 0x44FF, {0xFC, 0xFF}, "the refused segment writes nothing"},
    {"phdr_offset_wrap.elf", 0x44FF, {0xFC, 0xFF}, "the refused segment writes nothing"},
};

TEST(ElfLoader, BytesLandAtTheirPhysicalAddress) {
  for (const BytesCase& c : kBytesCases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.why);
    const Load r = load(kHandmade + c.file);
    const auto at = static_cast<size_t>(c.index);
    ASSERT_LE(at + c.expected.size(), sizeof r.img->mem);
    EXPECT_EQ(Bytes(r.img->mem + at, r.img->mem + at + c.expected.size()), c.expected);
  }
}

// --- The verbose listing ---------------------------------------------------------------------

TEST(ElfLoader, VerboseListingOfEveryKindOfSectionAndSegment) {
  const Load r = load(kHandmade + "window_edge.elf", true);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.err,
            "type 00000001; flags 00000006 00044000(@000000b4)[00000500] align 4\n"
            "type 00000001; flags 00000002 00044500(@000000b4)[00000040] align 8\n"
            "type 00000001; flags 00000002 0003ff00(@000000b4)[00000010] align 4(outside flash)\n"
            "type 00000001; flags 00000002 0083ff00(@000005d4)[00000100] align 4(outside flash)\n"
            "type 00000001; flags 00000003 20000000(@000005b4)[00000020] align 4(outside flash)\n"
            "type 00000008; flags 00000003 20000020(@0000070c)[00000040] align 4(outside flash)\n"
            "type 00000001; flags 00000000 00000000(@000005b4)[00000010] align 1(not alloc)\n"
            "type 00000003; flags 00000000 00000000(@000006d4)[00000038] align 1(not alloc)\n"
            "phdr 00044000(@00044000) [00000500/00000500]\n"
            "phdr 20000000(@00044540) [00000020/00000060]\n"
            "phdr 0083ff00(@0083ff00) [00000100/00000100] (outside flash, skipped)\n"
            "phdr 20000000(@20000000) [00000020/00000060] (outside flash, skipped)\n"
            "Rounded image size 2048\n"
            "ro_base 00044000..00044560\n"
            "rx_base 00044400..00044500\n"
            "entry   00044445\n"
            "machine 00000028\n");
}

TEST(ElfLoader, FailureMessagesDoNotDependOnVerbose) {
  const std::string path = kHandmade + "x86_64.elf";
  EXPECT_EQ(load(path, true).err, load(path, false).err);
}

// --- Files that cannot be read ---------------------------------------------------------------

TEST(ElfLoader, UnreadableFiles) {
  const test::TempDir dir;
  test::write_file(dir.file("empty.elf"), "");
  std::filesystem::create_directory(dir.file("subdir"));
  const struct {
    std::string path;
    const char* err;
  } cases[] = {
      {dir.file("missing.elf"), "failed to open '%s'\n"},
      {dir.file("subdir"), "cannot read from '%s'\n"},
      {dir.file("empty.elf"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Load r = load(c.path);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.img->ok);
    EXPECT_EQ(r.err, with_path(c.err, c.path));
    expect_bounds(*r.img, kUntouched);
  }
}

// A person at a terminal also learns why the file did not open and what the
// entry check's macro stands for; the lines above stay as they are.
TEST(ElfLoader, OnATerminalFailuresSayMore) {
  const test::TempDir dir;
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.file("missing.elf"), with_path("failed to open '%s'\n", dir.file("missing.elf")) +
                                    "  reason: " + strerror(ENOENT) + "\n"},
      {kHandmade + "wrong_entry.elf",
       std::string(kWrongEntry) +
           "  (DECLARE_VECTORS() is no macro here: the vector table must start 0x400 past the "
           "image's start, its second word the ELF entry point; see examples/firmware)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Image img;
    EXPECT_EQ(test::stderr_on_terminal([&] { EXPECT_FALSE(img.load_elf(c.path)); }), c.err);
  }
}

// A big-endian file whose one segment starts at offset 0, so that its headers
// are image bytes too: libelf reads them in their byte order, and the image
// gets the bytes exactly as the file holds them.
TEST(ElfLoader, BigEndianHeadersStayAsInTheFile) {
  Bytes file(0x500, 0);
  auto be16 = [&file](size_t at, uint32_t v) {
    file[at] = static_cast<uint8_t>(v >> 8);
    file[at + 1] = static_cast<uint8_t>(v);
  };
  auto be32 = [&be16](size_t at, uint32_t v) {
    be16(at, v >> 16);
    be16(at + 2, v & 0xFFFF);
  };
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};  // 32-bit, big-endian
  std::copy(std::begin(ident), std::end(ident), file.begin());
  be16(16, 2);        // ET_EXEC
  be16(18, 40);       // EM_ARM
  be32(20, 1);        // version
  be32(24, 0x44409);  // entry
  be32(28, 52);       // program headers
  be32(32, 0x440);    // section headers
  be16(40, 52);       // ehsize
  be16(42, 32);       // one program header
  be16(44, 1);
  be16(46, 40);  // three section headers
  be16(48, 3);
  be16(50, 2);  // names in section 2
  be32(52, 1);  // PT_LOAD from offset 0 at 0x44000, 0x440 bytes
  be32(56, 0);
  be32(60, 0x44000);
  be32(64, 0x44000);
  be32(68, 0x440);
  be32(72, 0x440);
  be32(76, 5);
  be32(80, 4);
  for (size_t i = 0x100; i < 0x400; ++i) file[i] = static_cast<uint8_t>(i * 13);
  // The reset vector, little-endian as the loader reads it from the image.
  file[0x404] = 0x09;
  file[0x405] = 0x44;
  file[0x406] = 0x04;
  const size_t text = 0x440 + 40, names = 0x440 + 80;
  be32(text, 1);  // .text: allocated code over the whole segment
  be32(text + 4, 1);
  be32(text + 8, 6);
  be32(text + 12, 0x44000);
  be32(text + 16, 0);
  be32(text + 20, 0x440);
  be32(names + 4, 3);  // .shstrtab
  be32(names + 16, 0x4C0);
  be32(names + 20, 16);
  const char kNames[] = "\0.text\0.shstrtab";
  std::copy(std::begin(kNames), std::end(kNames), file.begin() + 0x4C0);
  be32(names, 7);

  const test::TempDir dir;
  test::write_file(dir.file("be.elf"), file);
  const Load r = load(dir.file("be.elf"));
  EXPECT_TRUE(r.result) << r.err;
  EXPECT_TRUE(r.img->ok);
  EXPECT_EQ(r.img->low, 0x4000);
  EXPECT_EQ(Bytes(r.img->mem + 0x4000, r.img->mem + 0x4440), test::slice(file, 0, 0x440));
}

// --- Reads that fail --------------------------------------------------------------------------

// One line that tells loads apart: the result, ok, every bound and a digest of
// the buffer.
std::string summary(const Image& img, bool result) {
  uint32_t digest = 0;
  for (const uint8_t b : img.mem) digest = digest * 31 + b;
  std::ostringstream out;
  out << std::hex << result << ' ' << img.ok << ' ' << img.low << ' ' << img.base << ' ' << img.high
      << ' ' << img.ro_base << ' ' << img.rx_base << ' ' << img.ro_end << ' ' << img.rx_end << ' '
      << digest << '\n';
  return out.str();
}

constexpr char kFaultPath[] = "ELF_FAULT_PATH";
constexpr char kFaultOut[] = "ELF_FAULT_OUT";

// Started by FailedReadsFailTheLoad under strace, this binary only loads the
// file named in its environment, writes the summary and the messages to the
// file named there, and exits before any test runs.
[[maybe_unused]] const bool kFaultChild = [] {
  const char* path = getenv(kFaultPath);
  const char* out = getenv(kFaultOut);
  if (path == nullptr || out == nullptr) return false;
  // _exit: no exit handlers, as the leak checker of a sanitizer build cannot
  // work under strace.
  if (std::freopen((std::string(out) + ".err").c_str(), "w", stderr) == nullptr) _exit(2);
  auto img = std::make_unique<Image>();
  const bool result = img->load_elf(path);
  std::fflush(stderr);
  std::FILE* f = std::fopen(out, "w");
  if (f == nullptr) _exit(2);
  std::fputs(summary(*img, result).c_str(), f);
  _exit(std::fclose(f) == 0 ? 0 : 2);
}();

// Whichever read of the file fails, the load either fails saying it could not
// read the file or is not affected at all: a failed read never passes for
// the end of the file or for a malformed one.
TEST(ElfLoader, FailedReadsFailTheLoad) {
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const test::TempDir dir;
  const std::string out = dir.file("outcome");
  for (const char* name : {"arm.elf", "riscv.elf"}) {
    const std::string path = kElfDir + name;
    const Load loaded = load(path);
    const std::string clean = summary(*loaded.img, loaded.result) + loaded.err;
    const std::string failed =
        summary(*std::make_unique<Image>(), false) + with_path("cannot read from '%s'\n", path);
    for (const char* syscall : {"read", "pread64"}) {
      for (int nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(testing::Message() << name << " " << syscall << " " << nth);
        std::string cmd = std::string(kFaultPath) + "=" + path + " " + kFaultOut + "=" + out + " ";
        for (const std::string& word : test::strace_eio(path, syscall, nth)) cmd += word + " ";
        test::run_capture(cmd + self);
        const std::string got = test::read_text(out) + test::read_text(out + ".err");
        EXPECT_TRUE(got == clean || got == failed) << got;
        if (std::string(syscall) == "read" && nth == 1) {
          EXPECT_EQ(got, failed);  // the loader's own read
        }
      }
    }
  }
}

}  // namespace
