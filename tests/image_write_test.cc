// Image writers and padding. The Intel HEX output is checked by independent
// readers (srec_cat, which verifies every checksum, and objcopy) against our
// raw binary output, and read back with read_hex.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imagelib/image/image.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/hex.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// An image whose [base, high) holds varied bytes: random runs, erased runs and
// zero runs; everything else stays erased. Bytes outside the buffer are skipped.
std::unique_ptr<Image> varied_image(int32_t base, int32_t high, unsigned seed = 1) {
  auto img = std::make_unique<Image>();
  img->base = base;
  img->high = high;
  img->ro_base = img->rx_base = Image::kFlashBase + static_cast<uint64_t>(int64_t{base});
  std::mt19937 gen(seed);
  for (int32_t i = std::max(base, 0); i < std::min(high, Image::kSize);) {
    const int32_t run = 1 + static_cast<int32_t>(gen() % 300);
    const unsigned kind = gen() % 4;
    for (int32_t k = 0; k < run && i < std::min(high, Image::kSize); ++k, ++i) {
      img->mem[i] = kind == 0 ? 0xFF : kind == 1 ? 0x00 : static_cast<uint8_t>(gen());
    }
  }
  return img;
}

std::string mem_range(const Image& img, int32_t begin, int32_t end) {
  return {reinterpret_cast<const char*>(img.mem) + begin, static_cast<size_t>(end - begin)};
}

int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

struct ExtentCase {
  const char* name;
  int32_t base, high;  // bounds as set on the image
  int32_t begin, end;  // part of the buffer that must come out
};

// Both readers give back exactly the bytes our raw binary holds, and those are
// the buffer's bytes between the bounds, cut to the buffer.
TEST(ImageWrite, HexMatchesRawBinaryForIndependentReaders) {
  const ExtentCase cases[] = {
      {"aligned, over 64 KiB", 0x800, 0x800 + 0x12000, 0x800, 0x12800},
      {"whole buffer", 0, Image::kSize, 0, Image::kSize},
      {"unaligned base and end", 0x4405, 0x4405 + 0x10013, 0x4405, 0x14418},
      {"negative base", -1024, 0x800, 0, 0x800},
      {"high past the buffer", 0x7F003, 0x80010, 0x7F003, Image::kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto img = varied_image(c.base, c.high);
    ASSERT_TRUE(img->write(dir.file("out.hex"), 0));
    ASSERT_TRUE(img->write(dir.file("out.bin"), 1));
    const std::string raw = read_text(dir.file("out.bin"));
    EXPECT_EQ(raw, mem_range(*img, c.begin, c.end));

    const std::string hex = dir.file("out.hex");
    char offset[32];
    std::snprintf(offset, sizeof offset, "-0x%X", Image::kFlashBase + c.begin);
    ASSERT_EQ(run("srec_cat " + hex + " -Intel -offset " + offset + " -o " + dir.file("srec.bin") +
                  " -Binary"),
              0);
    EXPECT_EQ(read_text(dir.file("srec.bin")), raw);
    ASSERT_EQ(run("objcopy -I ihex -O binary " + hex + " " + dir.file("objcopy.bin")), 0);
    EXPECT_EQ(read_text(dir.file("objcopy.bin")), raw);
  }
}

// Texts many times longer than any writer's buffer come out whole, the same
// through a stream as through a file name; the C array and the word dump as
// printf spells them.
TEST(ImageWrite, LongTextsComeOutWhole) {
  auto img = varied_image(0, Image::kSize, 5);
  TempDir dir;
  ASSERT_TRUE(img->write(dir.file("out.hex"), 0));
  {
    const UniqueFile f(std::fopen(dir.file("stream.hex").c_str(), "w"));
    ASSERT_TRUE(f);
    img->write_hex(f.get());
  }
  EXPECT_EQ(read_text(dir.file("stream.hex")), read_text(dir.file("out.hex")));

  std::string c_array = "const uint8_t IMAGE[] = {\n";
  std::string dump;
  char buf[64];
  for (int32_t i = 0; i < Image::kSize; ++i) {
    std::snprintf(buf, sizeof buf, "%s0x%02x,%s", i % 16 == 0 ? "  " : "", img->mem[i],
                  i % 16 == 15 ? "\n" : "");
    c_array += buf;
  }
  c_array += "};\n";
  for (int32_t i = 0; i < Image::kSize; i += 16) {
    const auto word = [&](int k) {
      const uint8_t* p = img->mem + i + 4 * k;
      return static_cast<unsigned>(p[0] | p[1] << 8 | p[2] << 16 | unsigned{p[3]} << 24);
    };
    std::snprintf(buf, sizeof buf, "%08x %08x %08x %08x %08x\n", Image::kFlashBase + i, word(0),
                  word(1), word(2), word(3));
    dump += buf;
  }
  ASSERT_TRUE(img->write(dir.file("out.c"), 2));
  EXPECT_TRUE(read_text(dir.file("out.c")) == c_array);
  ASSERT_TRUE(img->write(dir.file("out.txt"), 3));
  EXPECT_TRUE(read_text(dir.file("out.txt")) == dump);
}

TEST(ImageWrite, HexReadsBackIntoTheSameBuffer) {
  for (const auto& [base, high] : {std::pair{0x800, 0x12800}, std::pair{0x4000, 0x4000 + 0x1013}}) {
    SCOPED_TRACE(base);
    TempDir dir;
    auto img = varied_image(base, high, 3);
    ASSERT_TRUE(img->write(dir.file("out.hex"), 0));
    Image back;
    ASSERT_TRUE(back.read_hex(dir.file("out.hex"), true));
    EXPECT_EQ(mem_range(back, 0, Image::kSize), mem_range(*img, 0, Image::kSize));
    EXPECT_EQ(back.base, base);
    EXPECT_EQ(back.high, (high + 2047) / 2048 * 2048);
  }
}

TEST(ImageWrite, HexRecordLayout) {
  auto img = varied_image(0x800, 0x1000);
  std::fill(img->mem + 0x810, img->mem + 0x820, 0xFF);
  TempDir dir;
  ASSERT_TRUE(img->write(dir.file("out.hex"), 0));
  const std::string text = read_text(dir.file("out.hex"));
  const auto lines = lines_of(text);

  ASSERT_EQ(lines.size(), 129u);
  EXPECT_EQ(lines[0], ":0200000240803C");
  for (size_t k = 0; k < 128; ++k) {
    EXPECT_EQ(lines[1 + k].substr(0, 9), ":10" + hex4(16 * k) + "00") << k;
    EXPECT_EQ(lines[1 + k].size(), 43u) << k;
  }
  EXPECT_EQ(lines[2], ":10001000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(text.find(":00000001"), std::string::npos);  // no end-of-file record
}

TEST(ImageWrite, HexStartsANewSegmentEvery64K) {
  auto img = varied_image(0x800, 0x800 + 0x20010);
  TempDir dir;
  ASSERT_TRUE(img->write(dir.file("out.hex"), 0));
  const auto lines = lines_of(read_text(dir.file("out.hex")));

  ASSERT_EQ(lines.size(), 3 + 0x2001u);
  EXPECT_EQ(lines[0], ":0200000240803C");
  EXPECT_EQ(lines[1].substr(0, 9), ":10000000");
  EXPECT_EQ(lines[4096].substr(0, 9), ":10FFF000");
  EXPECT_EQ(lines[4097], ":0200000250802C");
  EXPECT_EQ(lines[4098].substr(0, 9), ":10000000");
  EXPECT_EQ(lines[8194], ":0200000260801C");
  EXPECT_EQ(lines[8195].substr(0, 9), ":10000000");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0 && i != 4097 && i != 8194) {
      EXPECT_EQ(lines[i].substr(7, 2), "00") << i;
    }
  }
}

// Bounds that are not multiples of 16 give shorter records that still carry
// the right count, offset and checksum.
TEST(ImageWrite, HexPartialRecordsAtUnalignedBounds) {
  auto img = std::make_unique<Image>();
  img->base = 0x805;
  img->high = 0x825;
  TempDir dir;
  ASSERT_TRUE(img->write(dir.file("out.hex"), 0));
  EXPECT_EQ(read_text(dir.file("out.hex")),
            ":0200000240803C\n"
            ":0B000500" +
                std::string(22, 'F') +
                "FB\n"
                ":10001000" +
                std::string(32, 'F') +
                "F0\n"
                ":05002000" +
                std::string(10, 'F') + "E0\n");
}

// Full records and shorter ones are formatted by different code: every byte
// value, written once in full records and once shifted so that each record is
// cut in two, spells the same digits.
TEST(ImageWrite, FullAndShortRecordsSpellBytesAlike) {
  auto img = std::make_unique<Image>();
  for (int i = 0; i < 256; ++i) {
    img->mem[0x1000 + i] = static_cast<uint8_t>(i);
    img->mem[0x2008 + i] = static_cast<uint8_t>(i);
  }
  const auto digits = [&](int32_t base) {
    img->base = base;
    img->high = base + 256;
    TempDir dir;
    EXPECT_TRUE(img->write(dir.file("out.hex"), 0));
    std::string data;
    for (const std::string& line : lines_of(read_text(dir.file("out.hex")))) {
      if (line.compare(7, 2, "00") == 0) data += line.substr(9, line.size() - 11);
    }
    return data;
  };
  const std::string full = digits(0x1000);
  EXPECT_EQ(full, to_hex(img->mem + 0x1000, 256));
  EXPECT_EQ(digits(0x2008), full);
}

TEST(ImageWrite, NothingBetweenTheBoundsWritesNothing) {
  const std::string kOut[] = {"", "", "const uint8_t IMAGE[] = {\n};\n", ""};
  for (const auto& [base, high] : {std::pair{0x800, 0x800}, std::pair{0x1000, 0x800},
                                   std::pair{Image::kSize, 0}, std::pair{0x90000, 0xA0000}}) {
    auto img = varied_image(0, Image::kSize);
    img->base = base;
    img->high = high;
    TempDir dir;
    for (unsigned format = 0; format < 4; ++format) {
      SCOPED_TRACE(testing::Message() << base << " " << high << " format " << format);
      ASSERT_TRUE(img->write(dir.file("out"), format));
      EXPECT_EQ(read_text(dir.file("out")), kOut[format]);
    }
  }
}

TEST(ImageWrite, CArray) {
  auto img = std::make_unique<Image>();
  for (int i = 0; i < 32; ++i) img->mem[i] = static_cast<uint8_t>(i == 0 ? 0xAB : i);
  const std::string line1 =
      "  0xab,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0a,0x0b,0x0c,0x0d,0x0e,0x0f,\n";
  const struct {
    int32_t high;
    std::string text;
  } cases[] = {
      {20, "const uint8_t IMAGE[] = {\n" + line1 + "  0x10,0x11,0x12,0x13,};\n"},
      {32, "const uint8_t IMAGE[] = {\n" + line1 +
               "  0x10,0x11,0x12,0x13,0x14,0x15,0x16,0x17,0x18,0x19,0x1a,0x1b,0x1c,0x1d,0x1e,0x1f,"
               "\n};\n"},
  };
  for (const auto& c : cases) {
    img->high = c.high;
    TempDir dir;
    ASSERT_TRUE(img->write(dir.file("out.c"), 2));
    EXPECT_EQ(read_text(dir.file("out.c")), c.text) << c.high;
  }
}

// Lines are whole: a last line the image fills only in part shows what the
// buffer holds there; only bytes past the buffer read as erased.
TEST(ImageWrite, WordDump) {
  const struct {
    int32_t base, high;
    uint64_t ro_base;
    std::string text;
  } cases[] = {
      {0, 16, 0x40000, "00040000 04030201 08070605 ffffffff ffffffff\n"},
      {0, 20, 0x40000,
       "00040000 04030201 08070605 ffffffff ffffffff\n"
       "00040010 44332211 55555555 ffffffff ffffffff\n"},
      {-1024, 16, 0x3FC00, "00040000 04030201 08070605 ffffffff ffffffff\n"},
      {0x7FFF8, 0x80010, 0xBFFF8, "000bfff8 ffffffff 0d0c0b0a ffffffff ffffffff\n"},
      {0, 16, 0x123456789, "123456789 04030201 08070605 ffffffff ffffffff\n"},  // wider address
  };
  auto img = std::make_unique<Image>();
  const uint8_t start[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::copy(std::begin(start), std::end(start), img->mem);
  const uint8_t tail[] = {0x11, 0x22, 0x33, 0x44};
  std::copy(std::begin(tail), std::end(tail), img->mem + 16);
  std::fill(img->mem + 20, img->mem + 24, uint8_t{0x55});  // past high in the 20-byte case
  const uint8_t last[] = {0x0A, 0x0B, 0x0C, 0x0D};
  std::copy(std::begin(last), std::end(last), img->mem + Image::kSize - 4);
  for (const auto& c : cases) {
    img->base = c.base;
    img->high = c.high;
    img->ro_base = c.ro_base;
    TempDir dir;
    ASSERT_TRUE(img->write(dir.file("out.txt"), 3));
    EXPECT_EQ(read_text(dir.file("out.txt")), c.text) << c.base << " " << c.high;
  }
}

TEST(ImageWriteDeathTest, UnknownFormatAbortsLeavingAnEmptyFile) {
  TempDir dir;
  const std::string path = dir.file("out");
  auto img = varied_image(0, 0x800);
  EXPECT_DEATH(img->write(path, 7), "Unknown output fileformat 7\n");
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(ImageWrite, TryWriteRefusesAnUnknownFormatWithoutTouchingTheFile) {
  TempDir dir;
  auto img = varied_image(0, 0x800);
  test::write_file(dir.file("kept"), test::Bytes{1, 2, 3});
  for (unsigned format : {4u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(img->try_write(dir.file("new"), format), Image::WriteResult::kUnknownFormat);
    EXPECT_EQ(img->try_write(dir.file("kept"), format), Image::WriteResult::kUnknownFormat);
  }
  EXPECT_FALSE(fs::exists(dir.file("new")));
  EXPECT_EQ(fs::file_size(dir.file("kept")), 3u);
  EXPECT_EQ(img->try_write(dir.file("new"), 1), Image::WriteResult::kWritten);
  EXPECT_EQ(img->try_write(dir.file("no/such/dir"), 1), Image::WriteResult::kFailed);
}

TEST(ImageWrite, ReportsFilesThatCannotBeOpenedOrWritten) {
  TempDir dir;
  auto img = varied_image(0, 0x800);
  for (unsigned format = 0; format < 4; ++format) {
    SCOPED_TRACE(format);
    EXPECT_FALSE(img->write("/dev/full", format));
    EXPECT_FALSE(img->write(dir.file("missing/out"), format));
    EXPECT_FALSE(img->write(dir.file(""), format));  // the directory itself
  }
  // An unopenable path returns before the format is looked at.
  EXPECT_FALSE(img->write(dir.file("missing/out"), 7));
}

// The descriptor form writes what the path form does, from the descriptor's
// offset on, and leaves the descriptor open; a failed write is false.
TEST(ImageWrite, ToADescriptorAsToAPath) {
  TempDir dir;
  auto img = varied_image(0x800, 0x2000);
  for (unsigned format = 0; format < 4; ++format) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(img->write(dir.file("by_path"), format));
    UniqueFd fd(open(dir.file("by_fd").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(write_all(fd.get(), std::string_view("before\n")));
    EXPECT_TRUE(img->write(fd.get(), format));
    EXPECT_TRUE(write_all(fd.get(), std::string_view("after\n")));
    EXPECT_EQ(read_text(dir.file("by_fd")),
              "before\n" + read_text(dir.file("by_path")) + "after\n");
    const UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(img->write(full.get(), format));
  }
}

// pad stores the word little-endian from high (cut to the buffer) to the end.
TEST(ImagePad, FillsFromHighToTheEndOnce) {
  const struct {
    int32_t high;
    int32_t first;  // first index that gets the word
  } cases[] = {
      {0x7F800, 0x7F800},           {0x7FFFE, 0x7FFFE},      {-8, 0},
      {Image::kSize, Image::kSize}, {0x90000, Image::kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.high);
    auto img = varied_image(0, 0x7F800);
    const std::string before = mem_range(*img, 0, Image::kSize);
    img->high = c.high;
    img->pad(0x11223344);
    EXPECT_EQ(img->high, Image::kSize);
    EXPECT_EQ(mem_range(*img, 0, c.first), before.substr(0, static_cast<size_t>(c.first)));
    const uint8_t word[] = {0x44, 0x33, 0x22, 0x11};
    for (int32_t i = c.first; i < Image::kSize; ++i) {
      ASSERT_EQ(img->mem[i], word[(i - c.first) % 4]) << i;
    }
    const std::string padded = mem_range(*img, 0, Image::kSize);
    img->pad(0xAABBCCDD);
    EXPECT_EQ(mem_range(*img, 0, Image::kSize), padded);
    EXPECT_EQ(img->high, Image::kSize);
  }
}

// pad_random seeds with the time of the call and takes one rand() per word.
TEST(ImagePad, RandomFillFollowsTheTimeSeededSequence) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto img = varied_image(0, 0x7F000);
    const std::string below = mem_range(*img, 0, 0x7F000);
    img->high = 0x7F000;
    const time_t t0 = std::time(nullptr);
    img->pad_random();
    if (std::time(nullptr) != t0) continue;  // the second changed: seed unknown

    EXPECT_EQ(img->high, Image::kSize);
    EXPECT_EQ(mem_range(*img, 0, 0x7F000), below);
    std::srand(static_cast<unsigned>(t0));
    for (int32_t i = 0x7F000; i < Image::kSize; i += 4) {
      const auto w = static_cast<uint32_t>(std::rand());
      const uint32_t got = img->mem[i] | img->mem[i + 1] << 8 | img->mem[i + 2] << 16 |
                           uint32_t{img->mem[i + 3]} << 24;
      ASSERT_EQ(got, w) << i;
    }
    return;
  }
  FAIL() << "the clock kept changing seconds during pad_random";
}

}  // namespace
