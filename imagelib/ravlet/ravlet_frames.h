#pragma once

// The ravlet's byte layouts, as pure functions over bytes (no USB): frames,
// their split into 64-byte U2F-HID reports and the reassembly of responses,
// the check of a received response frame, the APDUs of the conversations, the
// PKCS#1 block, the PIN block, the info answer and the hex dump text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravlet {

inline constexpr size_t kFrameMax = 2048;  // also the size of the receive buffer
inline constexpr size_t kHeaderSize = 7;   // channel id (4), command (1), length (2)
inline constexpr size_t kPayloadMax = kFrameMax - kHeaderSize;  // 2041
inline constexpr size_t kReportSize = 64;
inline constexpr size_t kInitData = kReportSize - kHeaderSize;  // 57 payload bytes
inline constexpr size_t kContHeader = 5;                        // channel id, sequence
inline constexpr size_t kContData = kReportSize - kContHeader;  // 59 payload bytes

inline constexpr uint8_t kCmdMessage = 0x83;
inline constexpr uint8_t kCmdLock = 0x84;
inline constexpr uint8_t kCmdWink = 0x88;

inline constexpr uint16_t kVendorId = 0x1050;
inline constexpr uint16_t kProductHid = 0x0211;
inline constexpr uint16_t kProductBulk = 0x0200;

inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwTouch = 0x6985;
inline constexpr uint16_t kSwTokenRefused = 0x63CA;
inline constexpr uint16_t kSwPinBlocked = 0x6983;

using Bytes = std::vector<uint8_t>;

// A frame: channel id (least significant byte first), command, big-endian
// payload length, payload. Empty when the payload exceeds kPayloadMax.
Bytes build_frame(uint32_t channel, uint8_t command, const uint8_t* payload, size_t len);

// The payload length field of a frame header (at least 7 bytes).
inline size_t frame_payload_length(const uint8_t* frame) {
  return size_t{frame[5]} << 8 | frame[6];
}

// The number of reports that carry a frame of frame_len bytes (0 for 0).
size_t report_count(size_t frame_len);
// Report `index` of a frame: the first holds frame bytes 0-63, each further
// one the channel id, its sequence number (index - 1) and the next 59 bytes;
// the bytes after the frame's end are zero.
void build_report(const uint8_t* frame, size_t frame_len, size_t index, uint8_t out[kReportSize]);

// Why a response is refused.
enum class Refusal {
  kNone,
  kEmpty,     // nothing received
  kShort,     // fewer bytes than the header and the payload length
  kLong,      // more bytes than the header and the payload length
  kTooLong,   // a payload length above kPayloadMax
  kChannel,   // a channel id that is not the request's
  kCommand,   // a command byte that is not the request's
  kSequence,  // a continuation report out of sequence
  kCapacity,  // a payload longer than the caller's buffer
};
const char* refusal_text(Refusal r);

// Collects the reports of one HID response. Continuation reports must carry
// the request's channel id and the sequence numbers 0, 1, 2, ...; a payload
// length above kPayloadMax is refused at the first report, so the frame never
// outgrows its buffer.
class ReportAssembler {
 public:
  enum class Step { kMore, kDone, kRefused };

  explicit ReportAssembler(uint32_t channel) : channel_(channel) {}
  ~ReportAssembler();  // wipes the frame
  ReportAssembler(const ReportAssembler&) = delete;
  ReportAssembler& operator=(const ReportAssembler&) = delete;

  Step add(const uint8_t report[kReportSize]);

  Refusal refusal() const { return refusal_; }
  const uint8_t* frame() const { return buf_; }
  size_t length() const { return have_; }

 private:
  uint32_t channel_;
  uint8_t buf_[kFrameMax] = {};
  size_t have_ = 0;
  size_t total_ = 0;
  unsigned next_seq_ = 0;
  Refusal refusal_ = Refusal::kNone;
};

// Checks a received response frame of `received` bytes against the request
// header (at least 5 bytes: channel id and command) and copies its payload to
// resp. *resp_len holds the capacity on entry and the payload length after a
// success. The frame must be exactly its payload length plus 7 bytes long.
Refusal take_payload(const uint8_t* request, const uint8_t* frame, size_t received, uint8_t* resp,
                     uint32_t* resp_len);

// "label: " and the bytes as hex, ':' after the fourth and '|' after the fifth, newline.
std::string dump_text(const char* label, const uint8_t* data, size_t len);

// The status word of a response (its last two bytes), or -1 below two bytes.
int status_word(const uint8_t* resp, size_t len);
// 63 Cx: a wrong PIN.
inline bool is_wrong_pin(int sw) { return sw >= 0 && (sw & 0xFFF0) == 0x63C0; }
// The lock command's answer is taken: an empty payload or one zero byte.
inline bool lock_answer_ok(const uint8_t* resp, uint32_t len) {
  return len == 0 || (len == 1 && resp[0] == 0);
}

// APDUs, all with CLA 0x00 and no expected-length field.
Bytes short_apdu(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint8_t len);
Bytes extended_apdu(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint16_t len);

inline constexpr uint8_t kAppletId[6] = {'S', 'S', 'H', 0x00, 0x01, 0x01};
// The 16 fixed bytes of every info command.
inline constexpr uint8_t kInfoData[16] = {'f', 'w', 'i', 'm', 'a', 'g', 'e', ' ',
                                          'r', 'a', 'v', 'l', 'e', 't', ' ', '1'};
// Challenge and application parameter of the registration request (32 characters).
inline constexpr char kRegisterText[] = "fwimage ravlet registration 0001";
static_assert(sizeof(kRegisterText) == 33);

Bytes select_apdu();                                                 // 11 bytes
Bytes info_apdu();                                                   // 23 bytes
Bytes pin_apdu(const uint8_t point[65], const uint8_t enc_pin[16]);  // 86 bytes
Bytes sign_apdu(const uint8_t tag[16], const uint8_t block[256]);    // 279 bytes
Bytes register_apdu();                                               // 71 bytes
// 7 + len bytes: INS 66, P1 the part index, the part itself big-endian.
Bytes key_part_apdu(uint8_t index, const uint8_t* part, uint16_t len);

// The PKCS#1 v1.5 type 1 block of a 2048-bit key around a SHA-256 digest.
void pkcs1_block(const uint8_t digest[32], uint8_t block[256]);

// Filler of the PIN block from the C library's generator, seeded with seed:
// byte i is the low 8 bits of rand() >> (i + 1), one call per byte in order.
void pin_filler(unsigned seed, uint8_t block[16]);
// Puts the PIN into bytes 0-5 of a filled block: the PIN itself when it has
// exactly 6 bytes, else the first 6 bytes of its SHA-256 digest. False when
// the digest cannot be computed (the block is then wiped).
bool put_pin(const char* pin, size_t len, uint8_t block[16]);

// The fields of the answer to the info command (response data without SW12).
struct InfoAnswer {
  const uint8_t* modulus;   // 256 bytes, big-endian
  const uint8_t* point;     // 65 bytes, uncompressed P-256 point
  const uint8_t* token_id;  // 32 bytes
};
// False when the data is too short for the fields its format byte places.
bool parse_info(const uint8_t* data, size_t len, InfoAnswer* out);

// The token file's name: 64 lower-case hex digits of the id, then ".token".
std::string token_file_name(const uint8_t id[32]);

// True when all n bytes are zero (what a failed crypto helper leaves behind).
bool all_zero(const uint8_t* p, size_t n);

}  // namespace ravlet
