// The blob swap and its file helpers: what is found where, the swap word, the
// aborts with their lines (and nothing changed before them), and whole-file
// reads that fail part-way, made to fail from outside with strace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/image/image.h"
#include "imagelib/sys/endian.h"
#include "imagelib/sys/verbose.h"
#include "tests/helpers/random_bytes.h"
#include "tests/support/test_util.h"

namespace {

using test::Bytes;
using test::random_string;
using test::TempDir;
using test::write_file;

// One past the last flash address of the buffer: 0x40000 is the address of mem[0], and mem has
// 0x80000 bytes.
constexpr uint64_t kBufferEnd = 0xC0000;
// Where the encoded header holds the swap word, 32 bits in little-endian order: the blob's offset
// from rx_base in the upper 20 bits and its size in the lower 12.
constexpr size_t kSwapWordAt = 988;

// An image as an ELF load leaves it: header at 0x44000, code from 0x44400,
// random bytes everywhere so that no blob matches by chance.
std::unique_ptr<Image> loaded_image() {
  // The bounds come in two units. base, low and high are offsets into mem, the ro_ and rx_ fields
  // are flash addresses, and the two differ by 0x40000: base 0x4000 is address 0x44000, and high
  // 0x8000 is address 0x48000, the same place as ro_end.
  auto img = std::make_unique<Image>();
  const std::string noise = random_string(Image::kSize, 1);
  memcpy(img->mem, noise.data(), noise.size());
  img->base = 0x4000;
  img->low = 0x4000;
  img->high = 0x8000;
  img->ro_base = 0x44000;
  img->rx_base = 0x44400;
  img->ro_end = 0x48000;
  img->rx_end = 0x47000;
  return img;
}

// Writes straight through flash_ptr and leaves the bounds alone. addr plus the length must not
// pass kBufferEnd, which is why the straddling test below places a shortened blob.
void place(Image& img, uint64_t addr, const std::string& bytes) {
  memcpy(img.flash_ptr(addr), bytes.data(), bytes.size());
}

// loaded_image with other bounds and copies of blob at the given addresses.
std::unique_ptr<Image> image_holding(const std::string& blob, const std::vector<uint64_t>& copies,
                                     uint64_t rx_base, uint64_t ro_end, int32_t high = 0x8000) {
  auto img = loaded_image();
  img->rx_base = rx_base;
  img->ro_end = ro_end;
  img->high = high;
  // Copies are written in order, a later one over an earlier one. Overlapping copies both stay
  // whole only when the shared bytes agree: two equal halves of 16 bytes, placed at 0x45000 and
  // 0x45010, leave the half three times in a row.
  for (uint64_t at : copies) place(*img, at, blob);
  return img;
}

// The header's bytes, as the codec writes them.
Bytes bytes_of(const SignedHeader& h) {
  Bytes b(signed_header::kSize);
  signed_header::encode(h, b.data());
  return b;
}

// Reads the word from the encoded bytes and not from a field, so its position and byte order are
// checked along with its value.
uint32_t swap_word(const SignedHeader& h) { return load_le32(bytes_of(h).data() + kSwapWordAt); }

// Starts from random bytes and not from zeros, so that a swap which cleared or overwrote some
// other part of the header would show in the comparison.
SignedHeader patterned_header() {
  const std::string bytes = random_string(signed_header::kSize, 2);
  return signed_header::decode(reinterpret_cast<const uint8_t*>(bytes.data()));
}

TEST(FlashPtr, AddressMapsToBufferIndex) {
  auto img = std::make_unique<Image>();
  EXPECT_EQ(img->flash_ptr(0x40000), img->mem);
  EXPECT_EQ(img->flash_ptr(0xBFFFF), img->mem + Image::kSize - 1);
}

// --- find_blob ---------------------------------------------------------------------------------

struct FindCase {
  // start and expected are flash addresses. An expected 0 means not found, which cannot be
  // mistaken for a hit because the buffer begins at 0x40000.
  const char* name;
  uint64_t ro_end;
  uint64_t placed_at;  // where the blob is written (0: nowhere)
  uint64_t start;
  size_t n;
  uint64_t expected;
};

// A match must lie wholly between start and the lower of ro_end and the buffer's end. With ro_end
// 0x48000 a blob of 64 bytes at 0x48000 - 64 ends exactly there and is found, while at 0x48000 -
// 63 its last byte is outside. LongerThanRange leaves 0x44440 - 0x44400 = 64 bytes for a blob of
// 65.
const FindCase kFindCases[] = {
    {"FromStart", 0x48000, 0x45000, 0x44400, 64, 0x45000},
    {"AtStart", 0x48000, 0x44400, 0x44400, 64, 0x44400},
    {"StartPastIt", 0x48000, 0x45000, 0x45001, 64, 0},
    {"EndingAtRoEnd", 0x48000, 0x48000 - 64, 0x44400, 64, 0x48000 - 64},
    {"RangeExactlyTheBlob", 0x48000, 0x48000 - 64, 0x48000 - 64, 64, 0x48000 - 64},
    {"OneBytePastRoEnd", 0x48000, 0x48000 - 63, 0x44400, 64, 0},
    {"StartAtRoEnd", 0x48000, 0x45000, 0x48000, 64, 0},
    {"StartPastRoEnd", 0x48000, 0x45000, 0x49000, 64, 0},
    {"RoEndBelowStart", 0x44000, 0x43000, 0x44400, 64, 0},
    {"EmptyBlob", 0x48000, 0, 0x44400, 0, 0},
    {"LongerThanRange", 0x44440, 0, 0x44400, 65, 0},
    // ro_end past the buffer: the search stops at its end.
    {"EndingAtBufferEnd", 0xC0004, kBufferEnd - 64, 0x44400, 64, kBufferEnd - 64},
    {"RangeOnlyPastBuffer", 0xC1000, 0, 0xC0000, 16, 0},
    // A start below the buffer searches from its first byte.
    {"StartBelowBuffer", 0x48000, 0x40000, 0x1000, 64, 0x40000},
};

class FindBlobTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindBlobTest, FirstOccurrenceInRange) {
  const FindCase& c = GetParam();
  auto img = loaded_image();
  img->ro_end = c.ro_end;
  const std::string blob = random_string(c.n, 3);
  if (c.placed_at != 0) place(*img, c.placed_at, blob);
  EXPECT_EQ(img->find_blob(c.start, blob), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindBlobTest, testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At kBufferEnd - 60 the blob would end at 0xC0004, which is just ro_end, so ro_end alone would
// allow the match. The buffer's end has to rule it out, or the comparison would read four bytes
// past mem.
TEST(FindBlob, BlobStraddlingTheBufferEndIsNotFound) {
  auto img = loaded_image();
  img->ro_end = 0xC0004;
  const std::string blob = random_string(64, 3);
  // Only its first 60 bytes fit; the rest would lie past the buffer.
  place(*img, kBufferEnd - 60, blob.substr(0, 60));
  EXPECT_EQ(img->find_blob(0x44400, blob), 0u);
}

// --- swap_blob: swaps ----------------------------------------------------------------------------

struct SwapCase {
  const char* name;
  uint64_t rx_base, ro_end;
  // The flash address where the input blob is placed. The swap records it as a distance from
  // rx_base, so the same address gives another word when rx_base moves.
  uint64_t at;
  size_t n;
  // The distance shifted left by 12, or-ed with the size: 0x1234 and 64 give 0x01234000 | 0x40 =
  // 0x01234040.
  uint32_t word;
  const char* line;
  int32_t high = 0x8000;
};

// The cases sit on the limits that still allow a swap. 4095 is 0xFFF, the largest size that 12
// bits hold. EndOfBufferPastRoEnd has the distance 0x7BBC0, which fits the 20 bits above, and
// needs high at Image::kSize for the blob to lie inside the image. In EndingAtTheImageEnd ro_end
// is past the image, but the blob ends at 0x48000, just where high puts the image's end. The line
// for distance zero shows a bare 0, without 0x.
const SwapCase kSwapCases[] = {
    {"Offset1234", 0x44400, 0x48000, 0x44400 + 0x1234, 64, 0x01234040,
     "Blob of size 64 replaced at offset 0x1234\n"},
    {"AtRxBase", 0x44400, 0x48000, 0x44400, 64, 0x00000040,
     "Blob of size 64 replaced at offset 0\n"},
    {"EndingAtRoEnd", 0x44400, 0x48000, 0x48000 - 32, 32, (0x48000 - 32 - 0x44400) << 12 | 32,
     "Blob of size 32 replaced at offset 0x3be0\n"},
    // After a HEX load rx_base is the image start: the header is searched too,
    // and a blob just past it is swapped.
    {"JustPastHexHeader", 0x44000, 0x48000, 0x44400, 16, 0x00400010,
     "Blob of size 16 replaced at offset 0x400\n"},
    {"LargestRecordable", 0x44400, 0x48000, 0x45000, 4095, 0x00C00FFF,
     "Blob of size 4095 replaced at offset 0xc00\n"},
    {"EndOfBufferPastRoEnd", 0x44400, 0xC0004, kBufferEnd - 64, 64,
     static_cast<uint32_t>((kBufferEnd - 64 - 0x44400) << 12 | 64),
     "Blob of size 64 replaced at offset 0x7bbc0\n", Image::kSize},
    {"EndingAtTheImageEnd", 0x44400, 0x48100, 0x48000 - 16, 16, 0x03BF0010,
     "Blob of size 16 replaced at offset 0x3bf0\n"},
};

class SwapTest : public testing::TestWithParam<SwapCase> {};

TEST_P(SwapTest, ReplacesTheBytesAndRecordsSizeAndOffset) {
  const SwapCase& c = GetParam();
  auto img = loaded_image();
  img->rx_base = c.rx_base;
  img->ro_end = c.ro_end;
  img->high = c.high;
  const std::string in = random_string(c.n, 4), out = random_string(c.n, 5);
  place(*img, c.at, in);
  // Taken after the input blob is placed, so the swap itself is the only difference that the
  // comparison below may find.
  const std::vector<uint8_t> before(img->mem, img->mem + Image::kSize);
  const auto bounds = std::make_tuple(img->low, img->high, img->base, img->ro_base, img->rx_base,
                                      img->ro_end, img->rx_end);
  const SignedHeader templ = patterned_header();
  SignedHeader header = templ;
  TempDir dir;
  write_file(dir.file("in"), in);
  write_file(dir.file("out"), out);

  // The line about the replacement appears only while verbose is on, as QuietWithoutVerbose shows,
  // so this must stand before the swap.
  test::VerboseOn on;
  testing::internal::CaptureStderr();
  img->swap_blob(dir.file("in"), dir.file("out"), header);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);

  // The expected buffer is the old one with just the blob's c.n bytes replaced. c.at is an
  // address, so kFlashBase is taken off to index the copy.
  std::vector<uint8_t> expected = before;
  memcpy(expected.data() + (c.at - Image::kFlashBase), out.data(), c.n);
  // Compared inside EXPECT_TRUE, so that a failure does not print two buffers of half a megabyte.
  EXPECT_TRUE(std::vector<uint8_t>(img->mem, img->mem + Image::kSize) == expected);
  EXPECT_EQ(bounds, std::make_tuple(img->low, img->high, img->base, img->ro_base, img->rx_base,
                                    img->ro_end, img->rx_end));
  EXPECT_EQ(swap_word(header), c.word);
  // Nothing else of the header changes.
  Bytes got = bytes_of(header);
  Bytes want = bytes_of(templ);
  // The swap word was checked above. Blanking it on both sides lets one comparison cover the rest
  // of the header.
  std::fill_n(got.begin() + kSwapWordAt, 4, 0);
  std::fill_n(want.begin() + kSwapWordAt, 4, 0);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwapTest, testing::ValuesIn(kSwapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SwapBlob, QuietWithoutVerbose) {
  auto img = loaded_image();
  const std::string in = random_string(64, 4);
  place(*img, 0x45000, in);
  SignedHeader header = patterned_header();
  TempDir dir;
  write_file(dir.file("in"), in);
  write_file(dir.file("out"), random_string(64, 5));
  testing::internal::CaptureStderr();
  img->swap_blob(dir.file("in"), dir.file("out"), header);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // 0x45000 - 0x44400 = 0xC00, shifted left by 12 and joined with size 64 (0x40): the word is
  // recorded whether or not the line is printed.
  EXPECT_EQ(swap_word(header), 0x00C00040u);
}

// --- swap_blob: aborts -------------------------------------------------------------------------

// What the dying child compares when abort raises SIGABRT, to show that the
// image and the header were left as they were.
const Image* watched_image;
// These are globals because a signal handler is given nothing but the signal's number. The test
// sets them before EXPECT_DEATH, so the dying child has them too, and what they point to must
// outlive that statement.
const uint8_t* image_before;
const SignedHeader* watched_header;
const SignedHeader* header_before;

// Uses memcmp and write, not stdio, because it runs inside a signal handler. When it returns,
// abort still ends the process, so the death test sees a death and this line comes last on
// standard error.
void report_unchanged(int) {
  const bool same = memcmp(watched_image->mem, image_before, Image::kSize) == 0 &&
                    memcmp(watched_header, header_before, sizeof(SignedHeader)) == 0;
  const char* line = same ? "image unchanged\n" : "image CHANGED\n";
  const ssize_t n = write(2, line, strlen(line));
  // Uses the result of write, which some C libraries mark as not to be ignored. There is nothing
  // to do here if the write fails.
  static_cast<void>(n);
}

struct AbortCase {
  const char* name;
  std::string in, out;  // file contents
  // Where copies of the input blob stand (flash addresses).
  std::vector<uint64_t> copies;
  // "%o" stands for the output file's path, and with_paths fills in both marks.
  const char* line;  // "%s" for the input file's path
  bool missing_in = false, missing_out = false;
  uint64_t rx_base = 0x44400, ro_end = 0x48000;  // the loaded image's, unless a case sets them
};

// Apart from the property under test the inputs are kept valid. DifferentLengths and
// TooLongToRecord do place their blob in the image, so the lengths must be what stops them: 16
// against 17 bytes, and 4096, which needs 13 bits. OnlyPastRoEnd ends at 0x48000 - 63 + 64 =
// 0x48001, one byte too far. RunningPastTheImage raises ro_end to 0x48100, so the search finds the
// blob and the check against high has to refuse it.
std::vector<AbortCase> abort_cases() {
  const std::string blob = random_string(64, 6), other = random_string(64, 7);
  const std::string half = random_string(16, 8);
  const std::string periodic = half + half;  // its copies overlap when laid out as half x 3
  return {
      {"MissingInput",
       blob,
       other,
       {0x45000},
       "Could not open file %s\nFailed to swap blobs\n",
       true},
      {"MissingOutput",
       blob,
       other,
       {0x45000},
       "Could not open file %o\nFailed to swap blobs\n",
       false,
       true},
      {"EmptyInput", "", "", {}, "Failed to swap blobs\n"},
      {"DifferentLengths",
       blob.substr(0, 16),
       other.substr(0, 17),
       {0x45000},
       "Failed to swap blobs\n"},
      {"NotInImage", blob, other, {}, "Did not find input blob\n"},
      {"OnlyBelowRxBase", blob, other, {0x44100}, "Did not find input blob\n"},
      {"OnlyPastRoEnd", blob, other, {0x48000 - 63}, "Did not find input blob\n"},
      {"Twice", blob, other, {0x45000, 0x46000}, "Input blob found more than once\n"},
      {"TwiceOverlapping",
       periodic,
       other.substr(0, 32),
       {0x45000, 0x45010},
       "Input blob found more than once\n"},
      {"TooLongToRecord",
       random_string(4096, 9),
       random_string(4096, 10),
       {0x45000},
       "Blob of 4096 bytes is too long to record (at most 4095)\n"},
      // A HEX load searches from the image's start: the header is searched, but
      // signing overwrites it.
      {"InHexHeader",
       blob,
       other,
       {0x44010},
       "Input blob lies in the header, which signing overwrites\n",
       false,
       false,
       0x44000},
      // ro_end past the image's end (a section that no segment fills): the
      // bytes past high are never written out.
      {"RunningPastTheImage",
       blob,
       other,
       {0x48000 - 8},
       "Input blob is not wholly inside the image\n",
       false,
       false,
       0x44400,
       0x48100},
  };
}

std::string with_paths(std::string text, const std::string& in, const std::string& out) {
  // Replaces the first occurrence of each two-character mark, and leaves a line without marks as
  // it is.
  for (const auto& [mark, path] : {std::pair{"%s", in}, std::pair{"%o", out}}) {
    if (const size_t at = text.find(mark); at != std::string::npos) text.replace(at, 2, path);
  }
  return text;
}

TEST(SwapBlobDeathTest, AbortsWithItsLineBeforeChangingAnything) {
  for (const AbortCase& c : abort_cases()) {
    SCOPED_TRACE(c.name);
    auto img = image_holding(c.in, c.copies, c.rx_base, c.ro_end);
    TempDir dir;
    const std::string in_path = dir.file("in"), out_path = dir.file("out");
    if (!c.missing_in) write_file(in_path, c.in);
    if (!c.missing_out) write_file(out_path, c.out);
    const std::vector<uint8_t> before(img->mem, img->mem + Image::kSize);
    SignedHeader header = patterned_header();
    const SignedHeader header_copy = header;
    // Set anew in each round, because the image, the copy and the headers are locals of this loop
    // and gone after it.
    watched_image = img.get();
    image_before = before.data();
    watched_header = &header;
    header_before = &header_copy;
    const std::string expected = with_paths(c.line, in_path, out_path) + "image unchanged\n";
    // The handler is installed inside the statement, so it exists in the child and not in the test
    // program. Eq compares the whole of standard error, where a plain string would be a regular
    // expression that may match a part: an extra line, or the handler's "image CHANGED", fails the
    // test.
    EXPECT_DEATH(
        {
          signal(SIGABRT, report_unchanged);
          img->swap_blob(in_path, out_path, header);
        },
        testing::Eq(expected));
  }
}

// Linux lets a directory be opened for reading but fails the read, which gives an input that
// exists and still cannot be read. Both lines are expected, the reader's first and then the one
// from the swap.
TEST(SwapBlobDeathTest, UnreadableInputAbortsAfterItsReadLine) {
  auto img = loaded_image();
  TempDir dir;
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  write_file(dir.file("out"), random_string(64, 7));
  SignedHeader header = patterned_header();
  const std::string expected = "Could not read " + std::to_string(st.st_size) +
                               " bytes from file " + dir.path() + "\nFailed to swap blobs\n";
  EXPECT_DEATH(img->swap_blob(dir.path(), dir.file("out"), header), testing::Eq(expected));
}

// --- swap_blob_bytes: the result form -----------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::string in, out;
  std::vector<uint64_t> copies;  // flash addresses of the input blob's copies
  SwapRefusal refusal;
  // A flash address. It is 0 for kBlobs, kTooLong and kNotFound, which have no place to report,
  // and the first copy's address for kTwice, kInHeader and kOutsideImage.
  uint64_t at;  // what the result reports
  uint64_t rx_base = 0x44400, ro_end = 0x48000;
  int32_t high = 0x8000;
};

// To reach the later checks, a case must first let the search find the blob: the header cases
// lower rx_base to 0x44000, and the cases past the image raise ro_end to 0x48100. One byte on the
// wrong side is enough to refuse. At 0x44400 - 8 a blob has 8 bytes in the header and 56 after it,
// and is kInHeader. In the last case high equals low, so the image holds no bytes and a blob at
// 0x45000 is outside it.
std::vector<RefusalCase> refusal_cases() {
  const std::string blob = random_string(64, 6), other = random_string(64, 7);
  const std::string half = random_string(16, 8);
  return {
      {"Empty", "", "", {}, SwapRefusal::kBlobs, 0},
      {"DifferentLengths",
       blob.substr(0, 16),
       other.substr(0, 17),
       {0x45000},
       SwapRefusal::kBlobs,
       0},
      {"TooLong",
       random_string(4096, 9),
       random_string(4096, 10),
       {0x45000},
       SwapRefusal::kTooLong,
       0},
      {"NotFound", blob, other, {}, SwapRefusal::kNotFound, 0},
      {"Twice", blob, other, {0x45000, 0x46000}, SwapRefusal::kTwice, 0x45000},
      {"TwiceOverlapping",
       half + half,
       other.substr(0, 32),
       {0x45000, 0x45010},
       SwapRefusal::kTwice,
       0x45000},
      // After a HEX load rx_base is base: the header is searched but overwritten by signing.
      {"AtTheHexHeaderStart", blob, other, {0x44000}, SwapRefusal::kInHeader, 0x44000, 0x44000},
      {"InTheHexHeader", blob, other, {0x44100}, SwapRefusal::kInHeader, 0x44100, 0x44000},
      {"StraddlingTheHeaderEnd",
       blob,
       other,
       {0x44400 - 8},
       SwapRefusal::kInHeader,
       0x44400 - 8,
       0x44000},
      // ro_end past high: a section that no segment fills, or the 2 KiB rounding
      // that leaves the last byte outside the image.
      {"StraddlingTheImageEnd",
       blob,
       other,
       {0x48000 - 8},
       SwapRefusal::kOutsideImage,
       0x48000 - 8,
       0x44400,
       0x48100},
      {"WhollyPastTheImageEnd",
       blob,
       other,
       {0x48010},
       SwapRefusal::kOutsideImage,
       0x48010,
       0x44400,
       0x48100},
      // Bounds no loader leaves: rx_base below the image proper.
      {"BelowTheImage", blob, other, {0x43000}, SwapRefusal::kOutsideImage, 0x43000, 0x42000},
      {"EverythingPastAnEmptyImage",
       blob,
       other,
       {0x45000},
       SwapRefusal::kOutsideImage,
       0x45000,
       0x44400,
       0x48000,
       0x4000},
  };
}

TEST(SwapBlobBytes, RefusesWithItsReasonChangingNothing) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    auto img = image_holding(c.in, c.copies, c.rx_base, c.ro_end, c.high);
    const std::vector<uint8_t> before(img->mem, img->mem + Image::kSize);
    const SignedHeader templ = patterned_header();
    SignedHeader header = templ;
    // Verbose is on so that a line printed by this form would be caught below: a refusal comes
    // back in the result, and telling the user is left to the caller.
    test::VerboseOn on;
    testing::internal::CaptureStderr();
    const SwapResult r = img->swap_blob_bytes(c.in, c.out, header);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The text is streamed so that a failure names the reason that came back, not just a number.
    EXPECT_EQ(r.refusal, c.refusal) << swap_refusal_text(r.refusal);
    EXPECT_EQ(r.at, c.at);
    EXPECT_TRUE(std::vector<uint8_t>(img->mem, img->mem + Image::kSize) == before);
    EXPECT_EQ(memcmp(&header, &templ, sizeof header), 0);
  }
}

TEST(SwapBlobBytes, SwapsAndSaysWhere) {
  auto img = loaded_image();
  const std::string in = random_string(64, 4), out = random_string(64, 5);
  place(*img, 0x45000, in);
  SignedHeader header = patterned_header();
  testing::internal::CaptureStderr();
  const SwapResult r = img->swap_blob_bytes(in, out, header);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.refusal, SwapRefusal::kNone);
  // The result holds the flash address, 0x45000, while the header's word below holds the distance
  // from rx_base, 0xC00.
  EXPECT_EQ(r.at, 0x45000u);
  EXPECT_EQ(memcmp(img->flash_ptr(0x45000), out.data(), out.size()), 0);
  EXPECT_EQ(swap_word(header), 0x00C00040u);
}

// --- read_whole_file ---------------------------------------------------------------------------

TEST(ReadWholeFile, ReplacesTheStringWithTheFile) {
  // The length is given because the text has NULs inside, where a plain C string would end. The 22
  // bytes take in the literal's closing NUL after the 0xff.
  const std::string data = std::string("\0\1zero bytes\0 inside\xff", 22);
  // The empty file must count as a success and still clear the old text, and 300000 bytes check a
  // file much longer than the first one.
  for (const std::string& contents : {data, std::string(), random_string(300000, 11)}) {
    test::TempFile f(contents);
    std::string out = "stale";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_whole_file(f.path(), out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(out == contents);
  }
}

// A file that cannot be opened leaves the old contents in place, while a failed read, as in the
// next test, leaves an empty string. A caller must go by the result, not by whether the string is
// empty.
TEST(ReadWholeFile, MissingFileLeavesTheStringAlone) {
  TempDir dir;
  std::string out = "stale";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_whole_file(dir.file("none"), out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not open file " + dir.file("none") + "\n");
  EXPECT_EQ(out, "stale");
}

TEST(ReadWholeFile, DirectoryIsAFailedRead) {
  TempDir dir;
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  std::string out = "stale";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_whole_file(dir.path(), out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not read " + std::to_string(st.st_size) +
                                                        " bytes from file " + dir.path() + "\n");
  EXPECT_EQ(out, "");
}

struct Injected {
  const char* name;
  const char* inject;  // strace -e argument, for the file's own calls only
  // What the probe prints: 1 or 0, a newline, then the bytes read. After a failure nothing follows
  // the newline.
  std::string expected_out;
  const char* line;  // "%s" for the path, "%n" for the size
};

TEST(ReadWholeFile, InjectedFailures) {
  // Tracing may be forbidden, as in some containers. Without it no failure can be injected, so the
  // test is skipped and not failed.
  if (!test::strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  const std::string contents = random_string(5000, 12);
  // EIO ends the read at once, whereas EINTR must be tried again: with when=1..2 the first two
  // reads fail and a later one has to deliver all 5000 bytes. StatFails names two system calls
  // because C libraries differ in which one they use for fstat, and without "when" it hits all
  // matching calls.
  const Injected cases[] = {
      {"ReadFailsAtOnce", "inject=read:error=EIO:when=1", "0\n",
       "Could not read %n bytes from file %s\n"},
      {"InterruptedReadIsRetried", "inject=read:error=EINTR:when=1", "1\n" + contents, ""},
      {"ReadInterruptedTwice", "inject=read:error=EINTR:when=1..2", "1\n" + contents, ""},
      {"StatFails", "inject=fstat,newfstatat:error=EIO", "0\n", "Could not stat file %s\n"},
  };
  test::TempFile f(contents);
  TempDir dir;
  for (const Injected& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe's standard error goes to a file of its own, apart from the captured output. strace
    // writes its trace to /dev/null, so the file holds the probe's lines alone and can be compared
    // exactly.
    const std::string err = dir.file(std::string(c.name) + ".err");
    // LeakSanitizer cannot run under ptrace: the sanitized build's probe goes without it.
    const test::Bytes out = test::run_capture(
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
        "strace -qq -o /dev/null -P " +
        f.path() + " -e " + c.inject + " " BUILD_DIR "/read_whole_file_probe " + f.path() + " 2>" +
        err);
    EXPECT_TRUE(std::string(out.begin(), out.end()) == c.expected_out);
    std::string line = c.line;
    // Cases that succeed have an empty line, so neither mark is found and the error file must be
    // empty too.
    if (const size_t at = line.find("%n"); at != std::string::npos) {
      line.replace(at, 2, std::to_string(contents.size()));
    }
    if (const size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, f.path());
    EXPECT_EQ(test::read_text(err), line);
  }
}

}  // namespace
