/*
 * Turns commands into the bytes a ravlet takes and its answers back into fields. Outbound, the
 * APDU builders yield payloads, build_frame puts the header on, and report_count and build_report
 * cut the frame into reports. Inbound, ReportAssembler joins reports into a frame, take_payload
 * checks it against the request and copies the payload out, and status_word and parse_info read
 * that. State lives only in ReportAssembler and in the C library generator that pin_filler seeds.
 */
#include "imagelib/ravlet/ravlet_frames.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imagelib/crypto/secret.h"
#include "imagelib/crypto/sha256.h"
#include "imagelib/sys/endian.h"

namespace ravlet {

namespace {

void append_hex(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

}  // namespace

Bytes build_frame(uint32_t channel, uint8_t command, const uint8_t* payload, size_t len) {
  if (len > kPayloadMax) return {};
  Bytes frame(kHeaderSize + len);
  store_le32(frame.data(), channel);
  frame[4] = command;
  // The length is big-endian, unlike the channel id: 300 payload bytes give 0x01, 0x2C.
  frame[5] = static_cast<uint8_t>(len >> 8);
  frame[6] = static_cast<uint8_t>(len);
  // The guard lets payload be null when len is 0, which memcpy does not allow.
  if (len > 0) memcpy(frame.data() + kHeaderSize, payload, len);
  return frame;
}

size_t report_count(size_t frame_len) {
  if (frame_len == 0) return 0;
  if (frame_len <= kReportSize) return 1;
  // Rounds the rest after the first report up to whole continuations: 123 bytes leave 59, so (59 +
  // 58) / 59 = 1 and two reports; 124 bytes need three.
  return 1 + (frame_len - kReportSize + kContData - 1) / kContData;
}

void build_report(const uint8_t* frame, size_t frame_len, size_t index, uint8_t out[kReportSize]) {
  memset(out, 0, kReportSize);
  if (index == 0) {
    memcpy(out, frame, std::min(frame_len, kReportSize));
    return;
  }
  memcpy(out, frame, 4);
  out[4] = static_cast<uint8_t>(index - 1);
  // Index 1 starts at frame byte 64, index 2 at 64 + 59 = 123.
  const size_t from = kReportSize + (index - 1) * kContData;
  // Without this test an index past the end would wrap the unsigned subtraction and read beyond
  // the frame.
  if (from < frame_len)
    memcpy(out + kContHeader, frame + from, std::min(frame_len - from, kContData));
}

const char* refusal_text(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "accepted";
    case Refusal::kEmpty:
      return "empty response";
    case Refusal::kShort:
      return "response shorter than its length";
    case Refusal::kLong:
      return "response longer than its length";
    case Refusal::kTooLong:
      // The number is kPayloadMax written out, so the two have to change together.
      return "payload length above 2041";
    case Refusal::kChannel:
      return "foreign channel id";
    case Refusal::kCommand:
      return "foreign command";
    case Refusal::kSequence:
      return "continuation out of sequence";
    case Refusal::kCapacity:
      return "payload longer than the buffer";
  }
  return "refused";
}

// OPENSSL_cleanse, because a compiler may drop a plain memset on an object about to die.
ReportAssembler::~ReportAssembler() { OPENSSL_cleanse(buf_, sizeof buf_); }

ReportAssembler::Step ReportAssembler::add(const uint8_t report[kReportSize]) {
  // A refusal sticks: later reports cannot revive the frame.
  if (refusal_ != Refusal::kNone) return Step::kRefused;
  // Zero marks the first report; total_ is at least 7, so have_ is nonzero afterwards. The channel
  // id of this report is compared later, by take_payload.
  if (have_ == 0) {
    const size_t n = frame_payload_length(report);
    if (n > kPayloadMax) {
      refusal_ = Refusal::kTooLong;
      return Step::kRefused;
    }
    total_ = n + kHeaderSize;
    have_ = std::min(total_, kReportSize);
    memcpy(buf_, report, have_);
  } else {
    if (load_le32(report) != channel_) {
      refusal_ = Refusal::kChannel;
      return Step::kRefused;
    }
    if (report[4] != next_seq_) {
      refusal_ = Refusal::kSequence;
      return Step::kRefused;
    }
    ++next_seq_;
    // A 100-byte payload makes total_ 107: the first report brings 64 bytes, the next takes
    // min(43, 59) = 43 and completes it, leaving the padding behind.
    const size_t take = std::min(total_ - have_, kContData);
    memcpy(buf_ + have_, report + kContHeader, take);
    have_ += take;
  }
  return have_ == total_ ? Step::kDone : Step::kMore;
}

// The size tests come before the header is read, and the copy comes last, so a refusal leaves resp
// and *resp_len untouched.
Refusal take_payload(const uint8_t* request, const uint8_t* frame, size_t received, uint8_t* resp,
                     uint32_t* resp_len) {
  if (received == 0) return Refusal::kEmpty;
  if (received < kHeaderSize) return Refusal::kShort;
  if (memcmp(frame, request, 4) != 0) return Refusal::kChannel;
  if (frame[4] != request[4]) return Refusal::kCommand;
  const size_t n = frame_payload_length(frame);
  if (n + kHeaderSize > received) return Refusal::kShort;
  if (n + kHeaderSize < received) return Refusal::kLong;
  if (n > *resp_len) return Refusal::kCapacity;
  if (n > 0) memcpy(resp, frame + kHeaderSize, n);
  *resp_len = static_cast<uint32_t>(n);
  return Refusal::kNone;
}

std::string dump_text(const char* label, const uint8_t* data, size_t len) {
  std::string out = label;
  out += ": ";
  // Two digits per byte, plus ':', '|' and the newline.
  out.reserve(out.size() + 2 * len + 3);
  for (size_t i = 0; i < len; ++i) {
    append_hex(out, data[i]);
    if (i == 3) out += ':';
    if (i == 4) out += '|';
  }
  out += '\n';
  return out;
}

int status_word(const uint8_t* resp, size_t len) {
  if (len < 2) return -1;
  // Both bytes promote to int, so 90 00 gives 0x9000 and no real status word collides with -1.
  return resp[len - 2] << 8 | resp[len - 1];
}

namespace {

// Header and data into a buffer sized once: GCC 12 at -O3 misjudges the
// bounds of a vector that grows from an initializer list by insert.
Bytes apdu_of(const uint8_t* header, size_t header_len, const uint8_t* data, size_t len) {
  Bytes apdu(header_len + len);
  memcpy(apdu.data(), header, header_len);
  if (len) memcpy(apdu.data() + header_len, data, len);
  return apdu;
}

}  // namespace

Bytes short_apdu(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint8_t len) {
  const uint8_t header[5] = {0x00, ins, p1, p2, len};
  return apdu_of(header, sizeof header, data, len);
}

Bytes extended_apdu(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint16_t len) {
  // A zero byte announces the two-byte length: 272 data bytes are written as 00 01 10.
  const uint8_t header[7] = {0x00, ins, p1, p2, 0x00, static_cast<uint8_t>(len >> 8),
                             static_cast<uint8_t>(len)};
  return apdu_of(header, sizeof header, data, len);
}

Bytes select_apdu() { return short_apdu(0xA4, 0x04, 0x00, kAppletId, sizeof kAppletId); }

Bytes info_apdu() { return extended_apdu(0x43, 0x66, 0x00, kInfoData, sizeof kInfoData); }

Bytes pin_apdu(const uint8_t point[65], const uint8_t enc_pin[16]) {
  uint8_t data[81];
  memcpy(data, point, 65);
  memcpy(data + 65, enc_pin, 16);
  return short_apdu(0x42, 0x00, 0x00, data, sizeof data);
}

Bytes sign_apdu(const uint8_t tag[16], const uint8_t block[256]) {
  // 16 + 256 = 272 bytes exceed the one-byte length of short_apdu, hence the extended form.
  uint8_t data[272];
  memcpy(data, tag, 16);
  memcpy(data + 16, block, 256);
  return extended_apdu(0x40, 0x66, 0x00, data, sizeof data);
}

Bytes register_apdu() {
  uint8_t data[64];
  // Copies 32 of the array's 33 bytes, leaving out the terminating zero.
  memcpy(data, kRegisterText, 32);
  memcpy(data + 32, kRegisterText, 32);
  return extended_apdu(0x01, 0x00, 0x00, data, sizeof data);
}

Bytes key_part_apdu(uint8_t index, const uint8_t* part, uint16_t len) {
  return extended_apdu(0x66, index, 0x00, part, len);
}

void pkcs1_block(const uint8_t digest[32], uint8_t block[256]) {
  block[0] = 0x00;
  block[1] = 0x01;
  // The offsets fill the block exactly: 2 + 202 = 204 for the zero byte, the DigestInfo prefix
  // from 205 to 223, the digest from 224 to 255.
  memset(block + 2, 0xFF, 202);
  block[204] = 0x00;
  memcpy(block + 205, kSha256DigestInfo, sizeof kSha256DigestInfo);
  memcpy(block + 224, digest, 32);
}

void pin_filler(unsigned seed, uint8_t block[16]) {
  srand(seed);
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(rand() >> (i + 1));
}

bool put_pin(const char* pin, size_t len, uint8_t block[16]) {
  // Bytes 6 to 15 keep the filler, so pin_filler has to run first; run afterwards, it would
  // overwrite the PIN.
  if (len == 6) {
    memcpy(block, pin, 6);
    return true;
  }
  Secret<32> digest;
  if (EVP_Digest(pin, len, digest.bytes, nullptr, EVP_sha256(), nullptr) != 1) {
    OPENSSL_cleanse(block, 16);
    return false;
  }
  memcpy(block, digest.bytes, 6);
  return true;
}

bool parse_info(const uint8_t* data, size_t len, InfoAnswer* out) {
  if (len == 0) return false;
  // Any format byte but 3 moves the fields two bytes on, so the minimum length is 419 for format 3
  // and 421 otherwise.
  const size_t k = data[0] == 3 ? 0 : 2;
  if (len < 387 + k + 32) return false;
  // These point into data and live only as long as it does; read_info copies them out of its local
  // answer.
  out->modulus = data + 1 + k;
  out->point = data + 257 + k;
  out->token_id = data + 387 + k;
  return true;
}

std::string token_file_name(const uint8_t id[32]) {
  std::string name;
  name.reserve(64 + 6);
  for (int i = 0; i < 32; ++i) append_hex(name, id[i]);
  return name + ".token";
}

bool all_zero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  // Visits every byte with no early exit; n of 0 yields true.
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace ravlet
