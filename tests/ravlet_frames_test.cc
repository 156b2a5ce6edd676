// The ravlet's byte layouts: frames, HID reports both ways, the response
// check, the APDUs, the PKCS#1 and PIN blocks, the info answer, the dump text.

#include "imagelib/ravlet/ravlet_frames.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/crypto/ossl.h"
#include "tests/support/test_util.h"

namespace {

using ravlet::kReportSize;
using ravlet::Refusal;
using ravlet::ReportAssembler;
using test::Bytes;
using test::counting;
using test::hex_of;
using test::slice;
using test::unhex;
using Step = ReportAssembler::Step;
using Report = std::vector<uint8_t>;

// The four bytes all differ, so a wrong byte order shows up: in a frame this id reads 0d 0c 0b 0a,
// low byte first.
constexpr uint32_t kChannel = 0x0A0B0C0D;

// Cuts a frame the way a sender would: report_count gives the number of reports, build_report
// fills number i. An empty frame gives an empty vector, so callers must not touch reports[0] then.
std::vector<Report> split(const Bytes& frame) {
  std::vector<Report> reports(ravlet::report_count(frame.size()), Report(kReportSize));
  for (size_t i = 0; i < reports.size(); ++i) {
    ravlet::build_report(frame.data(), frame.size(), i, reports[i].data());
  }
  return reports;
}

// A frame of the given payload length with counting payload bytes.
Bytes frame_of(size_t payload_len, uint32_t channel = kChannel, uint8_t command = 0x83) {
  // The bytes run 1, 2, 3 and so on, wrapping past 255, so a piece that is lost, doubled or
  // shifted changes the comparison.
  const Bytes payload = counting(1, payload_len);
  return ravlet::build_frame(channel, command, payload.data(), payload.size());
}

// The two number fields run in opposite directions: channel 0x11223344 goes out low byte first as
// 44 33 22 11, while length 0x123 goes out high byte first as 01 23. The payload follows at offset
// 7.
TEST(RavletFrame, HeaderCarriesChannelCommandAndBigEndianLength) {
  const Bytes payload = counting(0, 0x123);
  const Bytes frame = ravlet::build_frame(0x11223344, 0x83, payload.data(), payload.size());
  ASSERT_EQ(frame.size(), 7u + 0x123);
  EXPECT_EQ(hex_of(slice(frame, 0, 7)), "44332211830123");
  EXPECT_EQ(slice(frame, 7, payload.size()), payload);
}

// A null payload is fine with length 0 and leaves just the header, whose length field is then
// 0000. The lock value 100 is the single payload byte 0x64.
TEST(RavletFrame, ControlFramesAreSevenAndEightBytes) {
  const Bytes wink = ravlet::build_frame(0x1234, ravlet::kCmdWink, nullptr, 0);
  EXPECT_EQ(hex_of(wink), "34120000880000");
  const uint8_t lock = 100;
  const Bytes lock_frame = ravlet::build_frame(0x1234, ravlet::kCmdLock, &lock, 1);
  EXPECT_EQ(hex_of(lock_frame), "3412000084000164");
}

// 7 header bytes plus 2041 make exactly 2048. One byte more gives an empty vector, although the
// 16-bit length field could still express it; callers detect the refusal by the empty result.
TEST(RavletFrame, PayloadAboveTheLargestFrameIsRefused) {
  EXPECT_EQ(frame_of(2041).size(), 2048u);
  EXPECT_TRUE(frame_of(2042).empty());
}

// Every report of a split frame: the first holds frame bytes 0-63, each
// further one the channel id, its sequence number and the next 59 bytes; the
// bytes after the frame's end are zero; putting the pieces together gives
// the frame back.
TEST(RavletReports, SplitLayoutForEveryEdgeLength) {
  // The count is 1 for up to 64 bytes, otherwise 1 plus (length - 64) / 59 rounded up. So 123 = 64
  // + 59 still fits two reports and 124 needs a third; 300 fills five exactly; 2048 leaves 1984
  // bytes, which take 34 more.
  const struct {
    size_t frame_len;
    size_t reports;
  } cases[] = {{7, 1},   {8, 1},   {63, 1},  {64, 1},  {65, 2},  {93, 2},
               {123, 2}, {124, 3}, {286, 5}, {287, 5}, {300, 5}, {2048, 35}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_len);
    // The table gives whole frame lengths, so the header is taken off here. An entry below 7 would
    // wrap around in this unsigned subtraction.
    const Bytes frame = frame_of(c.frame_len - 7);
    const std::vector<Report> reports = split(frame);
    ASSERT_EQ(reports.size(), c.reports);
    Bytes joined(reports[0].begin(), reports[0].end());
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_EQ(slice(reports[i], 0, 4), slice(frame, 0, 4));
      // Numbering starts at 0 on the second report, so report i carries i - 1; the longest frame
      // ends with 33.
      EXPECT_EQ(reports[i][4], i - 1);
      joined.insert(joined.end(), reports[i].begin() + 5, reports[i].end());
    }
    // Must hold before the slice below, which takes frame.size() bytes out of the joined pieces.
    ASSERT_GE(joined.size(), frame.size());
    EXPECT_EQ(slice(joined, 0, frame.size()), frame);
    for (size_t i = frame.size(); i < joined.size(); ++i) ASSERT_EQ(joined[i], 0) << i;
  }
}

// The first report takes 64 of the 93 bytes, leaving 29. Behind the 5-byte continuation header
// they end at offset 34, and 64 - 34 = 30 bytes remain for padding.
TEST(RavletReports, NinetyThreeByteFrameEndsInThirtyZeroBytes) {
  const Bytes frame = frame_of(86);
  const std::vector<Report> reports = split(frame);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(Bytes(reports[0].begin(), reports[0].end()), slice(frame, 0, 64));
  EXPECT_EQ(hex_of(slice(reports[1], 0, 5)), "0d0c0b0a00");
  EXPECT_EQ(slice(reports[1], 5, 29), slice(frame, 64, 29));
  EXPECT_EQ(slice(reports[1], 34, 30), Bytes(30, 0));
}

// build_frame answers a payload that is too long with an empty frame, so a count of 0 here means
// that such a frame yields nothing to send.
TEST(RavletReports, EmptyFrameSendsNoReport) { EXPECT_EQ(ravlet::report_count(0), 0u); }

// Feeds reports until the assembler stops; the steps it answered.
std::vector<Step> feed(ReportAssembler& a, const std::vector<Report>& reports) {
  // The step that stopped the loop is included, so size() is the number of reports consumed and
  // back() is the verdict. With no reports the result is empty and back() must not be called.
  std::vector<Step> steps;
  for (const Report& r : reports) {
    steps.push_back(a.add(r.data()));
    if (steps.back() != Step::kMore) break;
  }
  return steps;
}

// The frame is 7 + 258 = 265 bytes. length() counts frame bytes including the header but not the
// padding: after four reports it stands at 64 + 3 * 59 = 241, and the fifth adds 24, not 59.
TEST(RavletReassembly, ResponseOf258BytesTakesFiveReports) {
  const Bytes frame = frame_of(258);
  const std::vector<Report> reports = split(frame);
  ASSERT_EQ(reports.size(), 5u);
  ReportAssembler a(kChannel);
  // Payload bytes per report: 57, then 59, 59, 59 and 24.
  const size_t expected_length[] = {64, 123, 182, 241, 265};
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(a.add(reports[i].data()), i + 1 < reports.size() ? Step::kMore : Step::kDone);
    EXPECT_EQ(a.length(), expected_length[i]);
  }
  EXPECT_EQ(Bytes(a.frame(), a.frame() + a.length()), frame);
}

TEST(RavletReassembly, EveryLengthUpToTheLargestComesBackWhole) {
  // The values sit around the points where a report fills up: 57 payload bytes and the header fill
  // the first report, 57 + 59 = 116 fill two, and 117 starts a third. 2041 is the upper limit.
  for (size_t n : {0, 1, 56, 57, 58, 116, 117, 118, 1000, 2040, 2041}) {
    SCOPED_TRACE(n);
    const Bytes frame = frame_of(n);
    ReportAssembler a(kChannel);
    const std::vector<Step> steps = feed(a, split(frame));
    EXPECT_EQ(steps.back(), Step::kDone);
    // Shows that the assembler finishes exactly on the last report, neither earlier nor by waiting
    // for one more.
    EXPECT_EQ(steps.size(), ravlet::report_count(frame.size()));
    EXPECT_EQ(Bytes(a.frame(), a.frame() + a.length()), frame);
  }
}

// Each refusal, and after how many reports it comes.
TEST(RavletReassembly, Refusals) {
  // A first report whose header announces the given length, high byte first: 2042 becomes 07 fa.
  // Three copies are returned so that feed could go on if the length were let through, and the
  // step count would then be wrong.
  auto with_length = [](unsigned len) {
    Report r(kReportSize, 0);
    memcpy(r.data(), "\x0d\x0c\x0b\x0a\x83", 5);
    r[5] = static_cast<uint8_t>(len >> 8);
    r[6] = static_cast<uint8_t>(len);
    return std::vector<Report>{r, r, r};
  };
  // Changes one byte of a good split. The frame has 307 bytes and so six reports. The report index
  // here counts from 0, while refused_at in the table counts from 1: mangled(3, ...) is refused at
  // 4.
  auto mangled = [](size_t report, size_t byte, uint8_t value) {
    std::vector<Report> reports = split(frame_of(300));
    reports[report][byte] = value;
    return reports;
  };
  // The second report now carries sequence 1 where 0 is due, so the refusal comes there and not at
  // the end.
  auto swapped = [] {
    std::vector<Report> reports = split(frame_of(300));
    std::swap(reports[1], reports[2]);
    return reports;
  };
  // The third report carries sequence 0 again where 1 is due. A repeat is refused, not skipped as
  // a duplicate.
  auto repeated = [] {
    std::vector<Report> reports = split(frame_of(300));
    reports[2] = reports[1];
    return reports;
  };
  // In a good split, byte 0 of a continuation is 0x0d, byte 3 is 0x0a and byte 4 is its index less
  // one. The altered values differ from these in one byte, which shows that both ends of the
  // channel id are compared.
  const struct {
    const char* what;
    std::vector<Report> reports;
    size_t refused_at;  // 1-based report that is refused
    Refusal why;
  } cases[] = {
      {"length 2042", with_length(2042), 1, Refusal::kTooLong},
      {"length 0xffff", with_length(0xFFFF), 1, Refusal::kTooLong},
      {"foreign channel on a continuation", mangled(1, 0, 0x00), 2, Refusal::kChannel},
      {"channel's last byte", mangled(3, 3, 0x0b), 4, Refusal::kChannel},
      {"sequence starting at 1", mangled(1, 4, 1), 2, Refusal::kSequence},
      {"sequence with a gap", mangled(3, 4, 3), 4, Refusal::kSequence},
      {"continuations swapped", swapped(), 2, Refusal::kSequence},
      {"continuation repeated", repeated(), 3, Refusal::kSequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportAssembler a(kChannel);
    const std::vector<Step> steps = feed(a, c.reports);
    EXPECT_EQ(steps.size(), c.refused_at);
    EXPECT_EQ(steps.back(), Step::kRefused);
    EXPECT_EQ(a.refusal(), c.why);
    EXPECT_LE(a.length(), ravlet::kFrameMax);
    // Once refused, always refused.
    EXPECT_EQ(a.add(c.reports[0].data()), Step::kRefused);
  }
}

// The accepting side of the limit: 2041 passes where the length 2042 is refused at the first
// report.
TEST(RavletReassembly, LargestPayloadIsTaken) {
  ReportAssembler a(kChannel);
  EXPECT_EQ(feed(a, split(frame_of(2041))).back(), Step::kDone);
  EXPECT_EQ(a.length(), 2048u);
}

// What take_payload left behind. The payload is filled in on success alone, but resp_len is kept
// in both cases so that a test can see whether a refusal changed it.
struct Taken {
  Refusal refusal;
  Bytes payload;
  uint32_t resp_len;
};

// Runs take_payload with a received count chosen apart from the frame's real size, to mimic short
// and overlong reads.
Taken take(const Bytes& request, const Bytes& frame, size_t received, uint32_t capacity) {
  Bytes buf(frame);
  // Zero padding up to 2048 keeps the buffer readable when the received count is larger than the
  // frame, as in the case with one byte too many.
  buf.resize(std::max<size_t>(buf.size(), 2048), 0);
  // The extra byte is a guard behind the capacity. It also gives a capacity of 0 a real buffer to
  // point into.
  Bytes resp(capacity + 1, 0xEE);
  // Goes in as the room available and comes back as the payload length.
  uint32_t resp_len = capacity;
  const Refusal r =
      ravlet::take_payload(request.data(), buf.data(), received, resp.data(), &resp_len);
  // Nothing is written past the capacity.
  EXPECT_EQ(resp[capacity], 0xEE);
  return {r, r == Refusal::kNone ? slice(resp, 0, resp_len) : Bytes{}, resp_len};
}

// The response must match the request in channel and command, not in length: here 5 payload bytes
// are answered by 300. Capacity counts payload without the header, so 300 is enough for a frame of
// 307 bytes.
TEST(RavletResponse, AcceptedFrameGivesItsPayload) {
  const Bytes request = frame_of(5);
  const Bytes response = frame_of(300);
  const Taken t = take(request, response, response.size(), 2048);
  EXPECT_EQ(t.refusal, Refusal::kNone);
  EXPECT_EQ(t.payload, counting(1, 300));
  EXPECT_EQ(t.resp_len, 300u);
  // A payload that fills the capacity exactly.
  EXPECT_EQ(take(request, response, response.size(), 300).refusal, Refusal::kNone);
  // An empty payload.
  const Taken empty = take(request, frame_of(0), 7, 10);
  EXPECT_EQ(empty.refusal, Refusal::kNone);
  EXPECT_EQ(empty.resp_len, 0u);
}

TEST(RavletResponse, Refusals) {
  const Bytes request = frame_of(5);
  const Bytes good = frame_of(20);
  // The good frame is 27 bytes: 26 received is short, 28 is long, and 7 is short because the
  // header announces 20 more. Capacity 19 is one below the payload. The channel cases change the
  // lowest and the highest byte of the id.
  const struct {
    const char* what;
    Bytes frame;
    size_t received;
    uint32_t capacity;
    Refusal why;
  } cases[] = {
      {"nothing received", good, 0, 2048, Refusal::kEmpty},
      {"less than a header", good, 6, 2048, Refusal::kShort},
      {"three bytes", good, 3, 2048, Refusal::kShort},
      {"payload cut short", good, good.size() - 1, 2048, Refusal::kShort},
      {"header only, length 20", good, 7, 2048, Refusal::kShort},
      {"bytes after the payload", good, good.size() + 1, 2048, Refusal::kLong},
      {"foreign channel", frame_of(20, 0x0A0B0C0E), 27, 2048, Refusal::kChannel},
      {"channel's top byte", frame_of(20, 0x1A0B0C0D), 27, 2048, Refusal::kChannel},
      {"foreign command", frame_of(20, kChannel, 0x84), 27, 2048, Refusal::kCommand},
      {"above the capacity", good, good.size(), 19, Refusal::kCapacity},
      {"no capacity", good, good.size(), 0, Refusal::kCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Taken t = take(request, c.frame, c.received, c.capacity);
    EXPECT_EQ(t.refusal, c.why);
    EXPECT_EQ(t.resp_len, c.capacity);  // left as it was
  }
}

// The separators depend on position alone: a colon once the fourth byte is written, a bar after
// the fifth. Text that stops at either point therefore ends with the separator, and empty input
// gives just the label and a newline.
TEST(RavletDump, ColonAfterChannelBarAfterCommand) {
  const uint8_t lock = 0x64;
  const Bytes frame = ravlet::build_frame(0x1234, ravlet::kCmdLock, &lock, 1);
  EXPECT_EQ(ravlet::dump_text("<", frame.data(), frame.size()), "<: 34120000:84|000164\n");
  const Bytes bytes = unhex("0102030405");
  const struct {
    size_t len;
    const char* text;
  } cases[] = {
      {0, "req: \n"}, {3, "req: 010203\n"}, {4, "req: 01020304:\n"}, {5, "req: 01020304:05|\n"}};
  for (const auto& c : cases) EXPECT_EQ(ravlet::dump_text("req", bytes.data(), c.len), c.text);
}

// The status is the last two bytes, high byte first, whatever stands before them; fewer than two
// bytes give -1. A wrong PIN is 0x63C0 to 0x63CF, and the last three rows each miss that pattern
// in one place.
TEST(RavletStatus, WordsAndTheirMeaning) {
  const struct {
    Bytes resp;
    int sw;
    bool wrong_pin;
  } cases[] = {
      {{}, -1, false},
      {{0x90}, -1, false},
      {{0x90, 0x00}, 0x9000, false},
      {{1, 2, 3, 0x69, 0x85}, 0x6985, false},
      {{0x63, 0xC0}, 0x63C0, true},
      {{0x63, 0xC3}, 0x63C3, true},
      {{0x63, 0xCA}, 0x63CA, true},
      {{0x63, 0xCF}, 0x63CF, true},
      {{0x63, 0xD0}, 0x63D0, false},
      {{0x63, 0x0C}, 0x630C, false},
      {{0x62, 0xC0}, 0x62C0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_of(c.resp));
    const int sw = ravlet::status_word(c.resp.data(), c.resp.size());
    EXPECT_EQ(sw, c.sw);
    EXPECT_EQ(ravlet::is_wrong_pin(sw), c.wrong_pin);
  }
}

// The length counts as well as the value: two zero bytes are refused although a single one is
// accepted.
TEST(RavletLock, AnswerTakenOnlyWhenEmptyOrOneZeroByte) {
  const struct {
    Bytes resp;
    bool ok;
  } cases[] = {{{}, true}, {{0}, true}, {{1}, false}, {{0x64}, false}, {{0, 0}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ravlet::lock_answer_ok(c.resp.data(), static_cast<uint32_t>(c.resp.size())), c.ok)
        << hex_of(c.resp);
  }
}

// Select and PIN have a one-byte length at offset 4, the others three bytes from there. PIN: 65 +
// 16 = 81 = 0x51. Sign: 16 + 256 = 272 = 0x0110, plus 7 header bytes makes 279. A key part carries
// its index in the third byte.
TEST(RavletApdu, EveryCommandsLayoutAndLength) {
  // Each field starts from a different value, so fields put in the wrong order give different hex.
  const Bytes point = counting(0x40, 65);
  const Bytes enc = counting(0xA0, 16);
  const Bytes tag = counting(0x10, 16);
  const Bytes block = counting(0, 256);
  const Bytes part = counting(7, 128);
  const std::string text = hex_of(reinterpret_cast<const uint8_t*>(ravlet::kRegisterText), 32);
  const struct {
    const char* what;
    Bytes apdu;
    size_t len;
    std::string hex;
  } cases[] = {
      {"select", ravlet::select_apdu(), 11, "00a4040006535348000101"},
      {"info", ravlet::info_apdu(), 23,
       "00436600000010" + hex_of(ravlet::kInfoData, sizeof ravlet::kInfoData)},
      {"PIN", ravlet::pin_apdu(point.data(), enc.data()), 86,
       "0042000051" + hex_of(point) + hex_of(enc)},
      {"sign", ravlet::sign_apdu(tag.data(), block.data()), 279,
       "00406600000110" + hex_of(tag) + hex_of(block)},
      {"register", ravlet::register_apdu(), 71, "00010000000040" + text + text},
      {"key part 0", ravlet::key_part_apdu(0, part.data(), 128), 7 + 128,
       "00660000000080" + hex_of(part)},
      {"key part 5", ravlet::key_part_apdu(5, block.data(), 256), 7 + 256,
       "00660500000100" + hex_of(block)},
      {"key part 6", ravlet::key_part_apdu(6, part.data(), 1), 7 + 1,
       "00660600000001" + hex_of(part.data(), 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.apdu.size(), c.len);
    EXPECT_EQ(hex_of(c.apdu), c.hex);
  }
}

// The register APDU sends these 32 characters twice.
TEST(RavletApdu, RegisterTextIsThirtyTwoPrintableCharacters) {
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(isprint(ravlet::kRegisterText[i])) << i;
}

// The parts add up to the 256 bytes of the block: 2 leading, 202 of ff (404 hex digits), one zero,
// 19 bytes of SHA-256 prefix and the 32-byte digest.
TEST(RavletBlock, Pkcs1LayoutAroundTheDigest) {
  const Bytes digest = counting(0xC0, 32);
  uint8_t block[256];
  ravlet::pkcs1_block(digest.data(), block);
  const std::string expected = "0001" + std::string(404, 'f') + "00" +
                               "3031300d060960864801650304020105000420" + hex_of(digest);
  EXPECT_EQ(hex_of(block, 256), expected);
}

// The block is what OpenSSL's own PKCS#1 v1.5 SHA-256 signature carries: a
// signature made by OpenSSL, opened with the public key and no padding.
TEST(RavletBlock, MatchesOpenSslSignature) {
  FILE* f = fopen(FIXTURES_DIR "/keys/rsa.pem", "r");
  ASSERT_NE(f, nullptr);
  ossl::Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  ASSERT_TRUE(key);
  // Any 32 bytes will do, because EVP_PKEY_sign takes a finished digest and does not hash it.
  // Naming SHA-256 on the context makes OpenSSL put the matching prefix in front.
  const Bytes digest = counting(3, 32, 7);
  ossl::PkeyCtx sign_ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(sign_ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(sign_ctx.get(), RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(sign_ctx.get(), EVP_sha256()), 1);
  uint8_t sig[256];
  size_t sig_len = sizeof sig;
  ASSERT_EQ(EVP_PKEY_sign(sign_ctx.get(), sig, &sig_len, digest.data(), digest.size()), 1);
  ossl::PkeyCtx open_ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_recover_init(open_ctx.get()), 1);
  // Without padding removal the recovered bytes still include the ff run and the prefix, so the
  // whole block can be compared and not just the digest.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(open_ctx.get(), RSA_NO_PADDING), 1);
  uint8_t opened[256];
  size_t opened_len = sizeof opened;
  ASSERT_EQ(EVP_PKEY_verify_recover(open_ctx.get(), opened, &opened_len, sig, sig_len), 1);
  // The recovered size equals the modulus size, so the fixture key has to be 2048 bits long.
  ASSERT_EQ(opened_len, 256u);
  uint8_t block[256];
  ravlet::pkcs1_block(digest.data(), block);
  EXPECT_EQ(hex_of(block, 256), hex_of(opened, 256));
}

// Exactly six bytes are copied as they are; any other length, even zero, is replaced by the first
// six bytes of its SHA-256. The PIN with a NUL inside counts as six, since the length is passed
// and not searched for.
TEST(RavletPinBlock, SixCharactersAsTheyAreOthersThroughSha256) {
  const struct {
    std::string pin;
    std::string head;  // bytes 0-5
  } cases[] = {
      {"123456", hex_of(reinterpret_cast<const uint8_t*>("123456"), 6)},
      {"12345", "5994471abb01"},    // SHA-256("12345")
      {"1234567", "8bb0cf6eb9b1"},  // SHA-256("1234567")
      {"", "e3b0c44298fc"},         // SHA-256("")
      {std::string("ab\0def", 6), "6162006465 66"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_of(reinterpret_cast<const uint8_t*>(c.pin.data()), c.pin.size()));
    // Bytes 6 to 15 start with known values, so a put_pin that wrote past its six bytes would be
    // noticed.
    Bytes block = counting(0xF0, 16);
    ASSERT_TRUE(ravlet::put_pin(c.pin.data(), c.pin.size(), block.data()));
    std::string head = c.head;
    // One expected value is written with a space in it, which hex_of does not produce.
    std::erase(head, ' ');
    EXPECT_EQ(hex_of(slice(block, 0, 6)), head);
    EXPECT_EQ(slice(block, 6, 10), slice(counting(0xF0, 16), 6, 10));  // the filler stays
  }
}

// glibc's generator seeded with 1 yields these; byte i is rand() >> (i + 1).
TEST(RavletPinBlock, FillerRuleForAFixedSeed) {
  const long draws[16] = {1804289383, 846930886,  1681692777, 1714636915, 1957747793, 424238335,
                          719885386,  1649760492, 596516649,  1189641421, 1025202362, 1350490027,
                          783368690,  1102520059, 2044897763, 1967513926};
  Bytes expected(16);
  // Byte 0 is 1804289383 = 0x6b8b4567 shifted right by 1, which ends in b3; byte 15 is 0x7545e146
  // shifted by 16, which ends in 45. One draw goes to each byte, so their order matters.
  for (int i = 0; i < 16; ++i) expected[i] = static_cast<uint8_t>(draws[i] >> (i + 1));
  Bytes block(16, 0);
  ravlet::pin_filler(1, block.data());
  EXPECT_EQ(hex_of(block), hex_of(expected));
  // The written-out result also guards the table and the loop above, which could otherwise be
  // changed together with the code.
  EXPECT_EQ(hex_of(block), "b3f10d87e27328580f1f6bed8adcc545");
}

// Format 3 puts the fields right behind the format byte; the other values tried move them by two
// bytes. The 32-byte token id comes last, at 387, so the least length is 419, or 421 when shifted.
// Longer answers are accepted.
TEST(RavletInfo, FieldsPlacedByTheFormatByte) {
  Bytes answer = counting(0, 421);
  const struct {
    uint8_t format;
    size_t len;
    bool ok;
    size_t shift;
  } cases[] = {
      {3, 419, true, 0},  {3, 500, true, 0}, {3, 418, false, 0},   {0, 421, true, 2},
      {2, 421, true, 2},  {4, 421, true, 2}, {0xFF, 421, true, 2}, {0, 420, false, 2},
      {0, 419, false, 2}, {3, 1, false, 0},  {0, 1, false, 2},     {3, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.len));
    Bytes data = answer;
    data.resize(c.len);
    // An answer of length 0 has no format byte to set; parse_info has to refuse it by length
    // alone.
    if (c.len > 0) data[0] = c.format;
    ravlet::InfoAnswer info{};
    ASSERT_EQ(ravlet::parse_info(data.data(), data.size(), &info), c.ok);
    if (!c.ok) continue;
    // The fields are pointers into the answer, not copies, so the buffer must outlive the
    // InfoAnswer.
    EXPECT_EQ(info.modulus, data.data() + 1 + c.shift);
    EXPECT_EQ(info.point, data.data() + 257 + c.shift);
    EXPECT_EQ(info.token_id, data.data() + 387 + c.shift);
  }
}

TEST(RavletToken, FileNameIsLowerCaseHexOfTheId) {
  const uint8_t zeros[32] = {};
  EXPECT_EQ(ravlet::token_file_name(zeros), std::string(64, '0') + ".token");
  // A step of 0x11 gives f0, then 01 after wrapping, then 12: letters to show the case and a small
  // byte to show that its leading zero is kept.
  const Bytes id = counting(0xF0, 32, 0x11);
  EXPECT_EQ(ravlet::token_file_name(id.data()), hex_of(id) + ".token");
  EXPECT_EQ(hex_of(id).substr(0, 6), "f00112");
}

// The set byte moves through all 16 positions, so a check that skipped one would fail. 0x80 has
// just the top bit set. An empty range counts as all zero, even with a null pointer.
TEST(RavletBytes, AllZero) {
  const Bytes zeros(16, 0);
  EXPECT_TRUE(ravlet::all_zero(zeros.data(), zeros.size()));
  EXPECT_TRUE(ravlet::all_zero(nullptr, 0));
  for (size_t i = 0; i < 16; ++i) {
    Bytes b = zeros;
    b[i] = 0x80;
    EXPECT_FALSE(ravlet::all_zero(b.data(), b.size())) << i;
  }
}

}  // namespace
