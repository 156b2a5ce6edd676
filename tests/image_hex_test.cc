// The Intel HEX reader and the hex-text parsers of Image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/image/image.h"
#include "tests/support/test_util.h"

namespace {

using test::TempFile;
using test::VerboseOn;

// Carries one image through one or more loads. Ownership of the heap-allocated Image moves with
// the struct, so a caller can pass the result of one load into the next and have both land in the
// same buffer. A default-constructed value starts from a fresh Image.
struct Loaded {
  std::unique_ptr<Image> image = std::make_unique<Image>();
  bool result = false;
  std::string err;
};

// Takes the Loaded by value and hands the same image back, with result and err replaced by those
// of this load. The capture is opened and closed around read_hex alone, because gtest allows one
// stderr capture at a time; a caller must not have one open already.
Loaded load_file(Loaded loaded, const std::string& path, bool signed_layout,
                 HexRecords records = HexRecords::kSegment) {
  testing::internal::CaptureStderr();
  loaded.result = loaded.image->read_hex(path, signed_layout, records);
  loaded.err = testing::internal::GetCapturedStderr();
  return loaded;
}

// Puts the text in a temporary file, since read_hex works on a path. The TempFile is a local here
// so that it outlives the whole read. Passing in an image that was loaded before gives a merge,
// not a replacement.
Loaded load_into(Loaded loaded, const std::string& text, bool signed_layout,
                 HexRecords records = HexRecords::kSegment) {
  TempFile file(text);
  return load_file(std::move(loaded), file.path(), signed_layout, records);
}

// Shorthand for a first load: fresh image, signed layout and the classic record set unless the
// test says otherwise.
Loaded load(const std::string& text, bool signed_layout = true,
            HexRecords records = HexRecords::kSegment) {
  return load_into(Loaded{}, text, signed_layout, records);
}

// The same bytes everywhere and the same bounds.
void expect_same_image(const Image& got, const Image& want) {
  EXPECT_EQ(got.ok, want.ok);
  // Comparing the whole buffer, and not just low to high, also catches a byte written outside the
  // bounds.
  EXPECT_EQ(std::memcmp(got.mem, want.mem, Image::kSize), 0);
  EXPECT_EQ(got.low, want.low);
  EXPECT_EQ(got.high, want.high);
  EXPECT_EQ(got.base, want.base);
  EXPECT_EQ(got.ro_base, want.ro_base);
  EXPECT_EQ(got.rx_base, want.rx_base);
  EXPECT_EQ(got.ro_end, want.ro_end);
  EXPECT_EQ(got.rx_end, want.rx_end);
}

// True when a line of text is a type-04 or type-05 record.
bool has_linear_record(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    // Either line end character closes a line, so CR LF yields an extra empty line, which the
    // length test below rejects. Without a further line end find_first_of returns npos, and the
    // minimum turns that into the end of the text.
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string line = text.substr(at, end - at);
    // After the colon come two digits of count and four of offset, which puts the two type digits
    // at positions 7 and 8. An indented record does not start with a colon and is not counted,
    // just as the reader skips it.
    if (line.size() >= 9 && line[0] == ':' && line[7] == '0' && (line[8] == '4' || line[8] == '5'))
      return true;
    at = end + 1;
  }
  return false;
}

// A well-formed record (upper-case digits, correct checksum).
std::string record(int type, int offset, const std::vector<uint8_t>& data) {
  // Expects at most 255 data bytes and an offset of at most 0xFFFF; larger values would print more
  // digits than their fields have and shift the rest of the record.
  std::string out = ":";
  char buf[24];
  // The checksum covers count, both offset bytes, type and data. For record(2, 0, {0x44, 0x00})
  // the sum is 2 + 0 + 0 + 2 + 0x44 = 0x48.
  unsigned sum = data.size() + (offset >> 8) + (offset & 0xFF) + type;
  std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), offset, type);
  out += buf;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
    sum += b;
  }
  // Two's complement of the low byte of the sum: 0x100 - 0x48 = 0xB8, which gives the same line as
  // kSeg4400. The outer mask matters when the low byte is 0, where 0x100 would otherwise print as
  // three digits.
  std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return out + buf + "\n";
}

// A type-02 value counts units of 16 bytes, and index 0 of the buffer is address 0x40000. So
// segment(0x4400) means address 0x44000, index 0x4000, and segment(0xBFFF) with offset 0xF reaches
// 0xBFFFF, index 0x7FFFF, the last byte of the buffer.
std::string segment(int s) { return record(2, 0, {static_cast<uint8_t>(s >> 8), uint8_t(s)}); }
// A type-04 value holds the upper 16 bits of the address: linear(4) means 0x40000, index 0, and
// linear(5) means 0x50000, index 0x10000.
std::string linear(int upper) {
  return record(4, 0, {static_cast<uint8_t>(upper >> 8), uint8_t(upper)});
}

const std::string kEof = ":00000001FF\n";
const std::string kSeg4400 = ":020000024400B8\n";
// Segment value 0x1000 switches the reader to RAM mode: the data bytes that follow are dropped,
// with a warning for those that are not zero, until another address record ends the mode.
const std::string kRamOn = ":020000021000EC\n";

struct LoadCase {
  const char* name;
  std::string text;
  bool signed_layout;
  bool ok;
  // A std::string and not a C string, because the message about a digit missing at the end of a
  // line contains a NUL character.
  std::string err;
  // On success high is the end of the image, rounded up to a 2K block; on failure it is still the
  // index of the highest byte written. Four bytes at 0x4000 therefore expect 0x4800 after a good
  // load and 0x4003 after a failed one. With no bytes written, low stays at 0x80000 and high at 0.
  int32_t low;
  int32_t high;
  int32_t base;                                  // checked on successful loads only
  std::vector<std::pair<int32_t, uint8_t>> mem;  // bytes expected at these indexes
};

// Checks one table row: messages, result, bounds and chosen bytes. The image's ok flag must agree
// with the returned result in both directions.
void expect_case(const LoadCase& c, HexRecords records) {
  SCOPED_TRACE(c.name);
  const Loaded got = load(c.text, c.signed_layout, records);
  EXPECT_EQ(got.err, c.err);
  EXPECT_EQ(got.result, c.ok);
  EXPECT_EQ(got.image->ok, c.ok);
  EXPECT_EQ(got.image->low, c.low);
  EXPECT_EQ(got.image->high, c.high);
  if (c.ok) {
    // The addresses follow from the indexes by adding 0x40000. HEX text carries no section
    // information, so the read-only and the executable range are expected to be identical.
    const uint64_t ro_base = 0x40000 + static_cast<int64_t>(c.base);
    EXPECT_EQ(got.image->base, c.base);
    EXPECT_EQ(got.image->ro_base, ro_base);
    EXPECT_EQ(got.image->rx_base, ro_base);
    EXPECT_EQ(got.image->ro_end, 0x40000u + c.high);
    EXPECT_EQ(got.image->rx_end, 0x40000u + c.high);
  } else {
    // A failed load leaves base and the addresses as they were.
    EXPECT_EQ(got.image->base, 0);
    // These are the values a fresh Image starts with, which shows that a failed load stops before
    // the step that derives the addresses.
    EXPECT_EQ(got.image->ro_base, 0x840000u);
    EXPECT_EQ(got.image->ro_end, 0u);
  }
  // Rows often list the neighbours of the data too. Unwritten flash reads as 0xFF, so a 0xFF just
  // before and just after proves that nothing spilled over.
  for (const auto& [index, value] : c.mem) {
    EXPECT_EQ(got.image->mem[index], value) << std::hex << "index 0x" << index;
  }
  // Rows with type-04 or type-05 records are left out because their outcome is meant to differ
  // between the two modes.
  if (records == HexRecords::kSegment && !has_linear_record(c.text)) {
    // Taking type-04 and type-05 records changes nothing for a file without them.
    const Loaded linear = load(c.text, c.signed_layout, HexRecords::kLinear);
    EXPECT_EQ(linear.result, got.result);
    EXPECT_EQ(linear.err, got.err);
    expect_same_image(*linear.image, *got.image);
  }
}

// Rules for the classic record set. The rows run from accepted line forms through RAM mode and
// failing records to the checks on the layout and the rounding of the end. Rows that fail still
// state the bytes written, because the reader carries on after an error.
TEST(ReadHex, Records) {
  const std::string data4 = ":04000000DEADBEEFC4\n";
  const std::vector<std::pair<int32_t, uint8_t>> at4000 = {{0x3FFF, 0xFF}, {0x4000, 0xDE},
                                                           {0x4001, 0xAD}, {0x4002, 0xBE},
                                                           {0x4003, 0xEF}, {0x4004, 0xFF}};
  // Messages with a NUL are built with an explicit length of 18, as a plain literal would end at
  // the NUL. Missing digits count as 0: ":02000002441" gives the segment 0x4410, address 0x44100,
  // so its data lands at index 0x4100. For the layout rows, a signed image has its base at low,
  // while an unsigned one has it 0x400 below: low 0x4400 gives base 0x4000, and low 0x4000 gives
  // 0x3C00 with a warning.
  const LoadCase cases[] = {
      {"segment then data", kSeg4400 + data4, true, true, "", 0x4000, 0x4800, 0x4000, at4000},
      {"CR LF line ends", ":020000024400B8\r\n:04000000DEADBEEFC4\r\n", true, true, "", 0x4000,
       0x4800, 0x4000, at4000},
      {"no final line feed", kSeg4400 + ":04000000DEADBEEFC4", true, true, "", 0x4000, 0x4800,
       0x4000, at4000},
      {"CR line ends", ":020000024400B8\r:04000000DEADBEEFC4\r", true, true, "", 0x4000, 0x4800,
       0x4000, at4000},
      {"LF CR line ends", ":020000024400B8\n\r:04000000DEADBEEFC4\n\r", true, true, "", 0x4000,
       0x4800, 0x4000, at4000},
      {"text, blank lines and indented records are skipped",
       "firmware v1\n\n \t\n :0100000042BD\n" + kSeg4400 + "\r\n" + data4, true, true, "", 0x4000,
       0x4800, 0x4000, at4000},
      {"end-of-file record does not stop the load", kSeg4400 + kEof + data4 + kEof, true, true, "",
       0x4000, 0x4800, 0x4000, at4000},
      {"start segment record ignored", kSeg4400 + ":0400000300003800C1\n" + data4, true, true, "",
       0x4000, 0x4800, 0x4000, at4000},
      {"lower-case digits", ":020000024400b8\n:04000000deadbeefc4\n", true, true, "", 0x4000,
       0x4800, 0x4000, at4000},
      {"wrong checksum is accepted", kSeg4400 + ":04000000DEADBEEF00\n", true, true, "", 0x4000,
       0x4800, 0x4000, at4000},
      {"no checksum at all", kSeg4400 + ":04000000DEADBEEF\n", true, true, "", 0x4000, 0x4800,
       0x4000, at4000},
      {"no segment record: index is the offset",
       ":0400100001020304E2\n",
       true,
       true,
       "signed images should start on 2K boundary, not 00000010\n",
       0x10,
       0x800,
       0x10,
       {{0x10, 1}, {0x13, 4}}},
      {"later byte overwrites",
       kSeg4400 + ":0100000011EE\n" + ":0100000022DD\n",
       true,
       true,
       "",
       0x4000,
       0x4800,
       0x4000,
       {{0x4000, 0x22}}},
      {"zero-length data record",
       kSeg4400 + ":00000000\n",
       true,
       true,
       "",
       0x80000,
       0,
       0x80000,
       {}},
      {"segment value 0xBFFF reaches the last byte",
       segment(0xBFFF) + record(0, 0xF, {0x77}),
       true,
       true,
       "signed images should start on 2K boundary, not 0007ffff\n",
       0x7FFFF,
       0x80000,
       0x7FFFF,
       {{0x7FFFF, 0x77}}},

      {"RAM mode drops bytes and reports non-zero ones",
       kSeg4400 + kRamOn + ":0400000000120034B6\n" + segment(0x4500) + ":0100000055AA\n",
       true,
       true,
       "WARNING: non-zero RAM byte 12 at 0001\nWARNING: non-zero RAM byte 34 at 0003\n",
       0x5000,
       0x5800,
       0x5000,
       {{0x4000, 0xFF}, {0x4001, 0xFF}, {0x5000, 0x55}}},
      {"RAM mode with a lower-case checksum",
       kSeg4400 + ":020000021000ec\n" + ":0100200012CD\n",
       true,
       true,
       "WARNING: non-zero RAM byte 12 at 0020\n",
       0x80000,
       0,
       0x80000,
       {}},
      {"RAM mode with any checksum or trailing text",
       kSeg4400 + ":0200000210007F  \n" + ":0400000000000000FC\n",
       true,
       true,
       "",
       0x80000,
       0,
       0x80000,
       {{0x4000, 0xFF}}},
      {"RAM mode leaves the segment: data after it land in the segment before",
       kSeg4400 + kRamOn + ":020000021000\n" + ":0400000244000000\n" + data4, true, true, "",
       0x4000, 0x4800, 0x4000, at4000},
      {"other type-02 text ends RAM mode and keeps the segment",
       kSeg4400 + kRamOn + ":0400000244000000B4\n" + data4, true, true, "", 0x4000, 0x4800, 0x4000,
       at4000},

      {"segment 0 is below the window",
       ":020000020000FC\n" + data4,
       true,
       false,
       "data should in range 4000-84000: :020000020000FC\n",
       0,
       3,
       0,
       {{0, 0xDE}}},
      {"segment below the window keeps the previous one", kSeg4400 + ":0200000203FFFA\r\n" + data4,
       true, false, "data should in range 4000-84000: :0200000203FFFA\n", 0x4000, 0x4003, 0,
       at4000},
      {"segment 0xC000 is past the window",
       segment(0xC000) + ":0100000042BD\n",
       true,
       false,
       "illegal adr 80000\n",
       0x80000,
       0,
       0,
       {}},
      {"record across the end of the window",
       segment(0xB000) + record(0, 0xFFFE, {1, 2, 3, 4}),
       true,
       false,
       "illegal adr 80000\nillegal adr 80001\n",
       0x7FFFE,
       0x7FFFF,
       0,
       {{0x7FFFE, 1}, {0x7FFFF, 2}}},
      {"type 04 fails", ":020000040001F9\n" + kSeg4400 + data4, true, false,
       "unknown record type :020000040001F9\n", 0x4000, 0x4003, 0, at4000},
      {"type 05 and 10 fail",
       ":04000005000000F1\n:0000001000\r\n",
       true,
       false,
       "unknown record type :04000005000000F1\nunknown record type :0000001000\n",
       0x80000,
       0,
       0,
       {}},
      {"short records",
       ":0000\n:\r\n:0000000\n",
       true,
       false,
       "short record :0000\nshort record :\nshort record :0000000\n",
       0x80000,
       0,
       0,
       {}},
      {"bad digit in data counts as 0",
       kSeg4400 + ":02000000G1x2FF\n",
       true,
       false,
       "bad hex digit 'G'\nbad hex digit 'x'\n",
       0x4000,
       0x4001,
       0,
       {{0x4000, 0x01}, {0x4001, 0x02}}},
      {"bad digits in count and offset",
       ":0Z00Q#0042\n",
       true,
       false,
       "bad hex digit 'Z'\nbad hex digit 'Q'\nbad hex digit '#'\n",
       0x80000,
       0,
       0,
       {}},
      {"bad digit in a segment record counts as 0",
       ":020000024g00B8\n" + data4,
       true,
       false,
       "bad hex digit 'g'\n",
       0,
       3,
       0,
       {{0, 0xDE}, {0x4000, 0xFF}}},
      // Positions past the end of a line count as 0 digits, reported once per record.
      {"segment record cut short",
       kSeg4400 + ":02000002441\n" + data4,
       true,
       false,
       std::string("bad hex digit '\0'\n", 18),
       0x4100,
       0x4103,
       0,
       {{0x4000, 0xFF}, {0x4100, 0xDE}, {0x4103, 0xEF}}},
      {"segment record cut short to the RAM segment",
       kSeg4400 + ":0200000210\n" + data4,
       true,
       false,
       std::string("bad hex digit '\0'\n", 18) +
           "WARNING: non-zero RAM byte de at 0000\nWARNING: non-zero RAM byte ad at 0001\n"
           "WARNING: non-zero RAM byte be at 0002\nWARNING: non-zero RAM byte ef at 0003\n",
       0x80000,
       0,
       0,
       {{0x4000, 0xFF}}},
      {"segment record without its value",
       ":02000002\n" + data4,
       true,
       false,
       std::string("bad hex digit '\0'\n", 18) + "data should in range 4000-84000: :02000002\n",
       0,
       3,
       0,
       {{0, 0xDE}}},
      {"data record shorter than its count, after a longer line",
       kSeg4400 + ":08000000A1A2A3A4A5A6A7A8FF\n:08001000B1B2B\n",
       true,
       false,
       std::string("bad hex digit '\0'\n", 18),
       0x4000,
       0x4017,
       0,
       {{0x4007, 0xA8},
        {0x4010, 0xB1},
        {0x4011, 0xB2},
        {0x4012, 0xB0},
        {0x4013, 0x00},
        {0x4017, 0x00},
        {0x4018, 0xFF}}},
      {"data record cut by a carriage return",
       kSeg4400 + ":04000000A1A2A3A4FF\n:04001000B1\rB2B3B4\n",
       true,
       false,
       std::string("bad hex digit '\0'\n", 18),
       0x4000,
       0x4013,
       0,
       {{0x4010, 0xB1}, {0x4011, 0x00}, {0x4013, 0x00}, {0x4014, 0xFF}}},
      {"short data record in RAM mode warns for what it holds",
       kRamOn + ":03000000F\n",
       true,
       false,
       std::string("bad hex digit '\0'\n", 18) + "WARNING: non-zero RAM byte f0 at 0000\n",
       0x80000,
       0,
       0,
       {{0, 0xFF}}},
      {"short data record past the window reports every byte",
       ":02000002BFFF41\n:03000F0001\n",
       true,
       false,
       std::string("bad hex digit '\0'\n", 18) + "illegal adr 80000\nillegal adr 80001\n",
       0x7FFFF,
       0x7FFFF,
       0,
       {{0x7FFFF, 0x01}}},
      {"errors do not stop the reading", ":0000\n" + kSeg4400 + data4, true, false,
       "short record :0000\n", 0x4000, 0x4003, 0, at4000},

      {"signed image off a 2K boundary",
       segment(0x4440) + record(0, 0, {1}),
       true,
       true,
       "signed images should start on 2K boundary, not 00004400\n",
       0x4400,
       0x4800,
       0x4400,
       {}},
      {"unsigned image at an odd 1K boundary",
       segment(0x4440) + record(0, 0, {1}),
       false,
       true,
       "",
       0x4400,
       0x4800,
       0x4000,
       {}},
      {"unsigned image elsewhere",
       kSeg4400 + data4,
       false,
       true,
       "unsigned images should start odd 1K boundary, not 00004000\n",
       0x4000,
       0x4800,
       0x3C00,
       {}},

      {"highest byte just below a block end",
       kSeg4400 + record(0, 0, {1}) + record(0, 0x0FFF, {9}),
       true,
       true,
       "",
       0x4000,
       0x5000,
       0x4000,
       {}},
      {"highest byte on a block boundary stays inside",
       kSeg4400 + record(0, 0, {1}) + record(0, 0x1000, {9}),
       true,
       true,
       "",
       0x4000,
       0x5800,
       0x4000,
       {{0x5000, 9}}},
      {"image of one block and one byte",
       kSeg4400 + record(0, 0, {1}) + record(0, 0x800, {9}),
       true,
       true,
       "",
       0x4000,
       0x5000,
       0x4000,
       {}},
      {"empty file", "", true, true, "", 0x80000, 0, 0x80000, {}},
      {"no data records", kSeg4400 + kEof, true, true, "", 0x80000, 0, 0x80000, {}},
  };
  for (const auto& c : cases) expect_case(c, HexRecords::kSegment);
}

// Type-04 records as other tools write them: the upper 16 bits of the address,
// inside the window that type 02 allows; type 05 is passed over.
TEST(ReadHex, LinearAddressRecords) {
  // The offset is 0x4000 here and not 0, because type 04 can place data in steps of 64 KiB only:
  // 0x40000 from linear(4) plus 0x4000 is address 0x44000, the index 0x4000 used by the other
  // tests.
  const std::string data4 = ":04400000DEADBEEF84\n";  // offset 0x4000
  const std::vector<std::pair<int32_t, uint8_t>> at4000 = {
      {0x3FFF, 0xFF}, {0x4000, 0xDE}, {0x4003, 0xEF}, {0x4004, 0xFF}};
  // The limits in this message are byte addresses. The type-02 message states the same window in
  // units of 16 bytes, as 4000-84000.
  const std::string range = "data should in range 40000-840000: ";
  // The address window is wider than the buffer, so two different checks show up. linear(0x85) is
  // refused as a record and the previous address stays, while linear(0x84) passes the range check
  // and each of its bytes then fails with index 0x840000 - 0x40000 = 0x800000. A record that
  // starts at offset 0xFFFE continues at index 0x10000 and does not wrap to the start of its 64
  // KiB.
  const LoadCase cases[] = {
      {"upper bits and offset", linear(4) + data4, true, true, "", 0x4000, 0x4800, 0x4000, at4000},
      {"checksums are not checked", ":02000004000400\n" + data4, true, true, "", 0x4000, 0x4800,
       0x4000, at4000},
      {"start linear address ignored", linear(4) + ":04000005000444B1FE\n" + data4, true, true, "",
       0x4000, 0x4800, 0x4000, at4000},
      {"the last byte of flash",
       linear(0xB) + record(0, 0xFFFF, {0x77}),
       true,
       true,
       "signed images should start on 2K boundary, not 0007ffff\n",
       0x7FFFF,
       0x80000,
       0x7FFFF,
       {{0x7FFFF, 0x77}}},
      {"a record runs on past 64 KiB",
       linear(4) + record(0, 0xFFFE, {1, 2, 3, 4}),
       false,
       true,
       "unsigned images should start odd 1K boundary, not 0000fffe\n",
       0xFFFE,
       0x10800,
       0xFBFE,
       {{0xFFFE, 1}, {0xFFFF, 2}, {0x10000, 3}, {0x10001, 4}}},
      {"the later address record wins",
       kSeg4400 + linear(5) + record(0, 0, {1}) + kSeg4400 + record(0, 0, {2}) + linear(6) +
           record(0, 0, {3}),
       true,
       true,
       "",
       0x4000,
       0x20800,
       0x4000,
       {{0x10000, 1}, {0x4000, 2}, {0x20000, 3}}},
      {"type 04 ends RAM mode", kSeg4400 + kRamOn + linear(4) + data4, true, true, "", 0x4000,
       0x4800, 0x4000, at4000},
      {"upper bits below flash",
       linear(3) + record(0, 0, {9}),
       true,
       false,
       range + ":020000040003F7\n",
       0,
       0,
       0,
       {{0, 9}}},
      {"below flash keeps the previous address", linear(4) + linear(0) + data4, true, false,
       range + ":020000040000FA\n", 0x4000, 0x4003, 0, at4000},
      {"upper bits 0xFFFF", linear(0xFFFF) + data4, true, false, range + ":02000004FFFFFC\n",
       0x4000, 0x4003, 0, at4000},
      {"past the window", linear(0x85) + data4, true, false, range + ":02000004008575\n", 0x4000,
       0x4003, 0, at4000},
      {"at the window's end: each byte past the buffer",
       linear(0x84) + record(0, 0, {1, 2}),
       true,
       false,
       "illegal adr 800000\nillegal adr 800001\n",
       0x80000,
       0,
       0,
       {}},
      {"past the buffer",
       linear(0xC) + record(0, 0, {0x42}),
       true,
       false,
       "illegal adr 80000\n",
       0x80000,
       0,
       0,
       {}},
      {"another layout",
       ":04000004000400F2\n" + data4 + ":020010040004E6\n",
       true,
       false,
       "bad extended linear address record :04000004000400F2\n"
       "bad extended linear address record :020010040004E6\n",
       0x4000,
       0x4003,
       0,
       {{0x4000, 0xDE}}},
      {"cut short", linear(4) + ":02000004000\n" + data4, true, false,
       "bad extended linear address record :02000004000\n", 0x4000, 0x4003, 0, at4000},
      {"bad digit counts as 0",
       ":02000004000G\n",
       true,
       false,
       "bad hex digit 'G'\n" + range + ":02000004000G\n",
       0x80000,
       0,
       0,
       {}},
      {"types past 05 still fail",
       ":00000006FA\n:0000001000\n",
       true,
       false,
       "unknown record type :00000006FA\nunknown record type :0000001000\n",
       0x80000,
       0,
       0,
       {}},
  };
  for (const auto& c : cases) expect_case(c, HexRecords::kLinear);
  // Without the opt-in each type-04 and type-05 record fails the load.
  const Loaded classic = load(linear(4) + ":04000005000444B1FE\n" + data4);
  EXPECT_FALSE(classic.result);
  EXPECT_EQ(classic.err,
            "unknown record type :020000040004F6\nunknown record type :04000005000444B1FE\n");
}

// Intel HEX as srec_cat writes it by default (type 04 and 05) and as objcopy
// does (type 02 and 03), of the ELF fixtures: each loads the bytes and bounds
// that the ELF itself loads.
TEST(ReadHex, OtherToolsHexLoadsAsTheElfDoes) {
  const std::string elf_dir = std::string(FIXTURES_DIR) + "/elf/";
  const test::TempDir dir;
  const std::pair<const char*, const char*> fixtures[] = {
      {"arm", "arm-none-eabi-"}, {"riscv", "riscv64-unknown-elf-"}, {"big", "arm-none-eabi-"}};
  for (const auto& [name, toolchain] : fixtures) {
    SCOPED_TRACE(name);
    const std::string elf = elf_dir + name + ".elf";
    // The ELF load is the reference. It has to succeed first, as the vector and the offset for
    // srec_cat are taken from its image.
    auto want = std::make_unique<Image>();
    ASSERT_TRUE(want->load_elf(elf));
    // The toolchain's views; the gap fill matches the linker's padding between
    // sections, which the segments carry.
    const std::string objcopy = std::string(toolchain) + "objcopy --gap-fill 0 ";
    const std::string bin = dir.file(std::string(name) + ".bin");
    const std::string objcopy_hex = dir.file(std::string(name) + ".hex");
    test::run_capture(objcopy + "-O binary " + elf + " " + bin);
    test::run_capture(objcopy + "-O ihex " + elf + " " + objcopy_hex);
    // srec_cat knows no ELF: from the binary view at the image's start, with the
    // reset vector as start address.
    const uint8_t* vector = want->mem + want->base + 0x404;
    char placed[96];
    // Puts the four little-endian bytes together: 45 44 04 00 become 0x44445. The top byte is made
    // unsigned before the shift, since a value of 0x80 or more would otherwise be shifted into the
    // sign bit of an int.
    std::snprintf(placed, sizeof placed, " -binary -offset 0x%x -execution-start-address 0x%x",
                  static_cast<unsigned>(want->ro_base),
                  vector[0] | vector[1] << 8 | vector[2] << 16 | unsigned{vector[3]} << 24);
    const std::string srec_hex = dir.file(std::string(name) + ".srec.hex");
    test::run_capture("srec_cat " + bin + placed + " -o " + srec_hex + " -intel");
    const std::string srec_text = test::read_text(srec_hex);
    // Makes sure the file really contains a type-05 record; without one the load below would pass
    // without having tried that type.
    ASSERT_NE(srec_text.find("\n:04000005"), std::string::npos) << "no start linear address";

    for (const std::string& hex : {objcopy_hex, srec_hex}) {
      SCOPED_TRACE(hex);
      // The bounds are compared one by one instead of with expect_same_image, because rx_base,
      // ro_end and rx_end legitimately differ: the ELF loader takes them from the sections, the
      // HEX reader from the base and the rounded end.
      const Loaded got = load_file(Loaded{}, hex, true, HexRecords::kLinear);
      EXPECT_TRUE(got.result);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(std::memcmp(got.image->mem, want->mem, Image::kSize), 0);
      EXPECT_EQ(got.image->low, want->low);
      EXPECT_EQ(got.image->high, want->high);
      EXPECT_EQ(got.image->base, want->base);
      EXPECT_EQ(got.image->ro_base, want->ro_base);
    }
    // objcopy's file loads the same without the opt-in; srec_cat's did not load.
    expect_same_image(*load_file(Loaded{}, objcopy_hex, true).image,
                      *load_file(Loaded{}, objcopy_hex, true, HexRecords::kLinear).image);
    // With the default record set the same srec_cat file has to fail on its first type-04 record.
    const Loaded classic = load_file(Loaded{}, srec_hex, true);
    EXPECT_FALSE(classic.result);
    // Searching backwards from position 0 can match at the very start only, so this tests for a
    // prefix. The prefix stops before the last digit of the upper address bits.
    EXPECT_EQ(classic.err.rfind("unknown record type :02000004000", 0), 0u) << classic.err;
  }
}

TEST(ReadHex, MissingFile) {
  // The empty file loads successfully and leaves ok set, so the cleared flag at the end must come
  // from the failed open.
  const Loaded got = load_into(Loaded{}, "", true);  // a real file first, so the image is fresh
  testing::internal::CaptureStderr();
  EXPECT_FALSE(got.image->read_hex("/nonexistent/dir/fw.hex", true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to open file '/nonexistent/dir/fw.hex'\n");
  EXPECT_FALSE(got.image->ok);
}

TEST(ReadHex, VerboseBoundsLines) {
  VerboseOn on;
  // The first line shows the highest byte before rounding, the second the size after it. In the
  // first case the last byte has index 0x5000; (0x5000 + 0x800) rounded down to 2K is 0x5800, and
  // less the base 0x4000 that is 0x1800. In the last case low is still 0x80000 and high 0, so the
  // size is -0x80000.
  const std::pair<std::string, std::string> cases[] = {
      // The 0x1001-byte image at 0x44000: its last byte is the first of a new block.
      {kSeg4400 + record(0, 0, {1}) + record(0, 0x1000, {2}),
       "low 00044000, high 00045000\nbase 00044000, size 00001800\n"},
      {kSeg4400 + record(0, 0, {1}) + record(0, 0x0FFF, {2}),
       "low 00044000, high 00044fff\nbase 00044000, size 00001000\n"},
      // Nothing written: the size is negative, shown as a 64-bit value.
      {"", "low 000c0000, high 00040000\nbase 000c0000, size fffffffffff80000\n"},
  };
  for (const auto& [text, err] : cases) {
    EXPECT_EQ(load(text).err, err);
  }
  const Loaded bad = load(":0000\n");
  EXPECT_EQ(bad.err, "short record :0000\n");  // no bounds lines after a failed load
}

// A line of up to 8191 characters arrives whole; a longer one in pieces that
// are each read as a line.
TEST(ReadHex, LongLinesArriveInPieces) {
  const std::string rec = ":0100000042BD\n";
  {
    // The filler takes up exactly one piece, so the colon of the record is the first character of
    // the next one.
    const Loaded got = load(std::string(8191, 'x') + rec);
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.image->mem[0], 0x42);  // the record started a new piece
  }
  {
    // With one filler character less, the colon falls on the last place of the first piece. The
    // second piece starts with a digit and is skipped as text, so low keeps its value for an image
    // without data.
    const Loaded got = load(std::string(8190, 'x') + rec);
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.image->low, 0x80000);  // ":" ended the first piece, the rest is no record
  }
  {
    // A record of exactly 8191 characters with its line feed in a piece of its own.
    std::string line = ":0100000042";
    // The zeros pad the record far beyond its count of one byte; digits after the data are
    // ignored. The line feed then arrives alone and must pass as a blank line and not as a short
    // record.
    line += std::string(8191 - line.size(), '0');
    const Loaded got = load(line + "\n" + rec);
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.image->mem[0], 0x42);
  }
  {
    // A record longer than a piece: the rest begins with a ":" and is read as a record.
    std::string line = ":01000000";
    line += std::string(8191 - line.size(), 'F');
    // The second piece reads as count 1, offset 0x0100, type 00, data AA, which is why the byte
    // shows up at index 0x100.
    const Loaded got = load(line + ":01010000AA\n");
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.image->mem[0], 0xFF);
    EXPECT_EQ(got.image->mem[0x100], 0xAA);
  }
}

// A file far larger than the line buffer, with records of every length, so
// that lines straddle every refill; the result is compared byte for byte, for
// each kind of line end.
TEST(ReadHex, LargeFileLoadsExactly) {
  for (const std::string line_end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(line_end));
    // record() ends its line with a line feed.
    auto with_end = [&line_end](std::string line) {
      line.pop_back();
      return line + line_end;
    };
    // The fixed seed makes the generated text the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Serves as a plain model of the flash: the loop writes the same bytes here directly, and the
    // parts it leaves alone keep their blank value. Its bounds are not used.
    auto expect = std::make_unique<Image>();
    std::string text;
    int32_t index = 0x4000;
    // No index gives -1, so the first pass through the loop always writes a segment record before
    // any data.
    int32_t seg_start = -1;
    while (index < 0x4000 + 200000) {
      if (index / 0x10000 != seg_start) {
        seg_start = index / 0x10000;
        // 64 KiB are 0x1000 units of a type-02 value. Index 0x10000 gives seg_start 1 and segment
        // 0x5000, which is address 0x50000.
        text += with_end(segment(0x4000 + seg_start * 0x1000));
        if (rng() % 2) text += "; comment line" + line_end;
      }
      // A record is cut at the 64 KiB border so that its offset and length stay within the current
      // segment; the next pass then sees a new seg_start and writes the matching segment record.
      // The random length may be 0, which yields an empty data record and leaves index as it is.
      const int room = 0x10000 - index % 0x10000;
      const int n = std::min<int>(rng() % 256, room);
      std::vector<uint8_t> bytes(n);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      for (int k = 0; k < n; ++k) expect->mem[index + k] = bytes[k];
      text += with_end(record(0, index % 0x10000, bytes));
      index += n;
    }
    const Loaded got = load(text);
    ASSERT_TRUE(got.result) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(std::memcmp(got.image->mem, expect->mem, Image::kSize), 0);
    EXPECT_EQ(got.image->low, 0x4000);
    // The last byte written is at index - 1, and the end is the start of the 2K block after it:
    // 0x4FFF gives 0x5000, while 0x5000 gives 0x5800.
    EXPECT_EQ(got.image->high, (index - 1 + 2048) / 2048 * 2048);
  }
}

// A read that fails is no end of file: the load fails with the system's reason.
TEST(ReadHex, ReadErrorFailsTheLoad) {
  const test::TempDir dir;
  auto image = std::make_unique<Image>();
  testing::internal::CaptureStderr();
  // On Linux a directory can be opened for reading and the failure comes with the first read, so
  // this reaches the read error path and not the one for a file that does not open.
  EXPECT_FALSE(image->read_hex(dir.path(), true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cannot read from '" + dir.path() + "': Is a directory\n");
  EXPECT_FALSE(image->ok);
}

// A second load into the same image merges with the first; the end covers
// both, and loading the same file again changes nothing.
TEST(ReadHex, SecondLoadMerges) {
  const std::string low_data = kSeg4400 + record(0, 0x10, {1, 2});
  const std::string top_byte = segment(0xBFFF) + record(0, 0xF, {7});
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    int32_t low;
    int32_t high;
  };
  // After the first load high is already a rounded end, so the second load must not round it again
  // as if it were the index of a byte. Loading low_data twice has to stay at 0x4800; adding
  // another block would give 0x5000. A byte exactly on the old end is different: index 0x5000 is
  // new data and moves the end from 0x5000 to 0x5800.
  const Case cases[] = {
      {"second reaches further", low_data, kSeg4400 + record(0, 0x900, {3}), 0x4010, 0x5000},
      {"second lies inside the first", kSeg4400 + record(0, 0x900, {3}), low_data, 0x4010, 0x5000},
      {"second starts on the first's end", kSeg4400 + record(0, 0xFFF, {3}),
       kSeg4400 + record(0, 0x1000, {4}), 0x4FFF, 0x5800},
      {"same file twice", low_data, low_data, 0x4010, 0x4800},
      {"last byte of the window twice", top_byte, top_byte, 0x7FFFF, 0x80000},
      {"second has no data", low_data, kEof, 0x4010, 0x4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded first = load(c.first);
    ASSERT_TRUE(first.result);
    // The image moves into the second load, so first holds no image from here on.
    Loaded both = load_into(std::move(first), c.second, true);
    ASSERT_TRUE(both.result);
    EXPECT_EQ(both.image->low, c.low);
    EXPECT_EQ(both.image->high, c.high);
    EXPECT_EQ(both.image->ro_end, 0x40000u + c.high);
  }
  // The table above looks at the bounds; this pair checks that bytes of the first load survive
  // next to those of the second.
  Loaded first = load(low_data);
  const Loaded both = load_into(std::move(first), kSeg4400 + record(0, 0x900, {3}), true);
  EXPECT_EQ(both.image->mem[0x4010], 1);
  EXPECT_EQ(both.image->mem[0x4011], 2);
  EXPECT_EQ(both.image->mem[0x4900], 3);
}

TEST(HexParsers, HexDigit) {
  auto img = std::make_unique<Image>();
  const std::string digits = "0123456789ABCDEFabcdef";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(img->hex_digit(digits[i]), values[i]);
  EXPECT_TRUE(img->ok);
  // Mostly the direct neighbours of the valid ranges, such as '/' and ':' around the decimal
  // digits, and \xff, which is negative where char is signed.
  for (char c : std::string("gG/:@`\x7f\xff ")) {
    // Each character needs an image of its own, because ok stays cleared once a bad digit was seen
    // and would hide a later character that fails to clear it.
    auto bad = std::make_unique<Image>();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bad->hex_digit(c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("bad hex digit '") + c + "'\n");
    EXPECT_FALSE(bad->ok);
  }
}

// One call of a parser: sixteen picks hex16 over hex8, and advance is the number of characters the
// cursor must have moved.
struct ParseCase {
  const char* text;
  bool sixteen;
  int value;
  size_t advance;
  std::string err;
};

TEST(HexParsers, Hex8AndHex16) {
  const std::string end("bad hex digit '\0'\n", 18);
  // A bad character counts as 0 but is consumed; the end of the text also counts as 0, is not
  // consumed, and is reported once however many digits are missing. So "q" read as 16 bits moves
  // the cursor by 1 and gives one message for the character and a single one for the three missing
  // digits.
  const ParseCase cases[] = {
      {"1f", false, 0x1F, 2, ""},
      {"A09", false, 0xA0, 2, ""},
      {"BEEF", true, 0xBEEF, 4, ""},
      {"00ff7", true, 0x00FF, 4, ""},
      {"z1", false, 0x01, 2, "bad hex digit 'z'\n"},
      {"1-2y", true, 0x1020, 4, "bad hex digit '-'\nbad hex digit 'y'\n"},
      // The parsers stop on the end of the text and never read past it.
      {"A", false, 0xA0, 1, end},
      {"", false, 0, 0, end},
      {"12", true, 0x1200, 2, end},
      {"q", true, 0, 1, "bad hex digit 'q'\n" + end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto img = std::make_unique<Image>();
    const char* cursor = c.text;
    testing::internal::CaptureStderr();
    const int v = c.sixteen ? img->hex16(cursor) : img->hex8(cursor);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.advance);
    // The flag has to be cleared exactly when a message was printed.
    EXPECT_EQ(img->ok, c.err.empty());
  }
}

TEST(HexParsers, CursorWalksAString) {
  auto img = std::make_unique<Image>();
  const char* cursor = "12ABCDef";
  EXPECT_EQ(img->hex8(cursor), 0x12);
  EXPECT_EQ(img->hex16(cursor), 0xABCD);
  EXPECT_EQ(img->hex8(cursor), 0xEF);
  // Reading up to the terminator without asking for a digit there is no error, so ok is still set.
  EXPECT_EQ(*cursor, '\0');
  EXPECT_TRUE(img->ok);
}

}  // namespace

struct RawLoaded {
  std::unique_ptr<Image> image = std::make_unique<Image>();
  bool result = false;
  std::string err;
};

// The counterpart of load_file for raw binaries. The address is a flash address and not a buffer
// index, and as the image is always fresh, nothing merges here.
RawLoaded load_raw(const std::string& path, uint32_t address, bool signed_layout) {
  RawLoaded r;
  testing::internal::CaptureStderr();
  r.result = r.image->read_raw(path, address, signed_layout);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// A raw binary loads as the Intel HEX that objcopy makes of it at the same
// address: the same bytes, bounds, warnings and verbose lines.
TEST(ReadRaw, LoadsAsItsIntelHexForm) {
  VerboseOn on;
  const test::TempDir dir;
  struct Case {
    const char* name;
    test::Bytes bytes;
    uint32_t address;
    bool signed_layout;
  };
  // The sizes lie around the 2K block: 2048 bytes fill one block and 2049 claim a second. The
  // block of 0xFF bytes looks like blank flash, yet it must still count as image data and set the
  // bounds. The full 0x80000 bytes also force the HEX form across several 64 KiB borders.
  const Case cases[] = {
      {"three bytes", {1, 2, 3}, 0x44000, true},
      {"one block, erased bytes at its end", test::Bytes(2048, 0xFF), 0x44000, true},
      {"a block and a byte", test::counting(7, 2049), 0x44000, true},
      {"signed, off a 2K boundary", {9}, 0x44400, true},
      {"unsigned at an odd 1K boundary", test::counting(1, 5000), 0x44400, false},
      {"unsigned elsewhere", {9}, 0x44000, false},
      {"the last byte of flash", {0x77}, 0xBFFFF, true},
      {"the whole of flash", test::counting(0, 0x80000, 3), 0x40000, true},
      {"an empty file", {}, 0x44000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = dir.file("in.bin");
    const std::string hex = dir.file("in.hex");
    test::write_file(bin, c.bytes);
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, " --change-addresses 0x%x ", c.address);
    if (c.bytes.empty()) {  // objcopy takes no empty file; an empty one is its HEX form
      test::write_file(hex, std::string());
    } else {
      test::run_capture("objcopy -I binary -O ihex" + std::string(cmd) + bin + " " + hex);
    }
    // The HEX reader supplies the expected result, so this load must pass before the raw one is
    // judged by it.
    const Loaded want = load_file(Loaded{}, hex, c.signed_layout, HexRecords::kLinear);
    ASSERT_TRUE(want.result) << want.err;
    const RawLoaded got = load_raw(bin, c.address, c.signed_layout);
    EXPECT_TRUE(got.result);
    // With verbose on, the captured text holds the bounds lines as well as the layout warnings, so
    // one comparison covers both.
    EXPECT_EQ(got.err, want.err);
    expect_same_image(*got.image, *want.image);
  }
}

TEST(ReadRaw, RefusesWhatDoesNotFitFlash) {
  const test::TempDir dir;
  const std::string block = dir.file("block.bin");
  test::write_file(block, test::Bytes(2048, 0x5A));
  const std::string longer = dir.file("longer.bin");
  test::write_file(longer, test::Bytes(2049, 0x5A));
  struct Case {
    const char* name;
    std::string path;
    uint32_t address;
    bool ok;
    std::string err;
  };
  // The addresses sit right at the limits. A 2048-byte block at 0xBF800 ends exactly at 0xC0000
  // and is accepted; one byte more is refused. 0x3FFFF and 0xC0000 are the nearest addresses
  // outside flash on either side.
  const Case cases[] = {
      {"fits to the end", block, 0xBF800, true, ""},
      {"one byte past the end", longer, 0xBF800, false,
       "raw image '" + longer + "' at bf800 reaches past the end of flash at c0000\n"},
      {"below flash", block, 0x3FFFF, false,
       "raw image address 3ffff is outside flash 40000-bffff\n"},
      {"past flash", block, 0xC0000, false,
       "raw image address c0000 is outside flash 40000-bffff\n"},
      {"no such file", dir.file("missing.bin"), 0x44000, false,
       "failed to open file '" + dir.file("missing.bin") + "'\n"},
      {"a directory", dir.path(), 0x44000, false,
       "cannot read from '" + dir.path() + "': Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawLoaded got = load_raw(c.path, c.address, true);
    EXPECT_EQ(got.result, c.ok);
    EXPECT_EQ(got.image->ok, c.ok);
    EXPECT_EQ(got.err, c.err);
    if (c.ok) {
      // Address 0xBF800 less 0x40000 is index 0x7F800, and the end equals the buffer size, so the
      // last byte of the buffer must come from the file.
      EXPECT_EQ(got.image->base, 0x7F800);
      EXPECT_EQ(got.image->high, 0x80000);
      EXPECT_EQ(got.image->mem[0x7FFFF], 0x5A);
    } else {
      EXPECT_EQ(got.image->ro_base, 0x840000u);  // the bounds are not finished
    }
  }
}
