#include "device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "imagelib/sys/endian.h"

namespace {

constexpr char kFirstPrompt[] = "Bldr |";
constexpr char kSecondPrompt[] = "oops?|";
constexpr uint8_t kRequest = 'r';

constexpr size_t kAckSize = 32;
using Ack = std::array<uint8_t, kAckSize>;

void sha256(const uint8_t* data, size_t n, uint8_t out[32]) {
  unsigned int len = 0;
  if (EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // Cannot happen with a working libcrypto; a zero digest never matches.
    memset(out, 0, 32);
  }
}

// Why a frame with a good digest was not taken.
enum class Refusal { kNone, kOrder, kReserved, kAlignment };

const char* refusal_text(Refusal r) {
  switch (r) {
    case Refusal::kOrder:
      return " refused=order";
    case Refusal::kReserved:
      return " refused=reserved";
    case Refusal::kAlignment:
      return " refused=adr";
    case Refusal::kNone:
      break;
  }
  return "";
}

// What the device makes of one received frame.
struct Verdict {
  uint32_t seq = 0;
  uint32_t adr = 0;
  bool digest_ok = false;
  bool fresh = false;  // the number expected next, and the last frame has not come yet
  Refusal refusal = Refusal::kNone;
  bool taken() const { return digest_ok && refusal == Refusal::kNone; }
  bool last() const { return (seq & 0x80000000u) != 0; }
  uint32_t number() const { return seq & 0xFFFFFFu; }
};

// `expected` is the number the device wants next; the one before it is the
// last it took, which it takes again.
Verdict judge_frame(const uint8_t frame[kFrameSize], uint32_t expected, bool complete) {
  Verdict v;
  v.seq = load_le32(frame + 32);
  v.adr = load_le32(frame + 36);
  uint8_t digest[32];
  sha256(frame + 32, kFrameSize - 32, digest);
  v.digest_ok = memcmp(digest, frame, 32) == 0;
  if (!v.digest_ok) return v;
  v.fresh = !complete && v.number() == expected;
  const bool resent = expected > 0 && v.number() == expected - 1;
  if ((v.seq & 0x7F000000u) != 0) {
    v.refusal = Refusal::kReserved;
  } else if (v.adr % 4 != 0) {
    v.refusal = Refusal::kAlignment;
  } else if (!v.fresh && !resent) {
    v.refusal = Refusal::kOrder;
  }
  return v;
}

// The SHA-256 of the whole frame, with every 0x00 byte of it made 0x01.
Ack ack_for(const uint8_t frame[kFrameSize]) {
  Ack ack;
  sha256(frame, kFrameSize, ack.data());
  for (uint8_t& b : ack) b = b == 0 ? 1 : b;
  return ack;
}

// An answer that differs from `ack` in every byte.
Ack damaged(const Ack& ack) {
  Ack wrong;
  // An ack byte is never 0x00, so 0x01 in place of 0x00 still differs.
  for (size_t i = 0; i < kAckSize; ++i) {
    const uint8_t b = ack[i] ^ 0xFF;
    wrong[i] = b == 0 ? 1 : b;
  }
  return wrong;
}

// Writes the frame's data at its adr; bytes beyond the flash are dropped.
void store_frame(const uint8_t frame[kFrameSize], Flash& flash) {
  const uint64_t adr = load_le32(frame + 36);
  if (adr >= kFlashSize) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kDataSize, kFlashSize - adr));
  memcpy(flash.data() + adr, frame + 40, n);
}

}  // namespace

Device::Device(const Options& options, Pty& pty, Line& line, FILE* log)
    : options_(options), pty_(pty), line_(line), log_(log) {
  flash_.fill(0xFF);
}

void Device::note(const char* format, ...) {
  if (log_ == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(log_, format, args);
  va_end(args);
  fputc('\n', log_);
  fflush(log_);
}

int Device::status(Io io) const {
  switch (io) {
    case Io::kOk:
      return kDone;
    case Io::kHangup:
      return complete_ ? kDone : kIncomplete;
    case Io::kTimeout:
    case Io::kQuiet:
      return kTimedOut;
    case Io::kError:
      break;
  }
  return kFailure;
}

int Device::run() {
  Io io = pty_.wait_for_host(line_.deadline());
  if (io == Io::kOk) io = greet();
  if (io == Io::kOk) io = rescue();
  if (io == Io::kOk) io = frames();
  return status(io);
}

Io Device::greet() {
  Io io = line_.write_text(options_.banner);
  if (io == Io::kOk) io = line_.write_text(options_.preamble);
  if (io == Io::kOk) io = line_.write_text(kFirstPrompt);
  return io;
}

Io Device::await_request(Clock::time_point until) {
  for (;;) {
    uint8_t byte = 0;
    const Io io = line_.read_byte_until(byte, until);
    if (io != Io::kOk) return io;
    // The host is certainly there now; from here on its hang-up must show.
    pty_.release_hold();
    if (options_.halfduplex || (byte == kRequest && options_.echo_r)) {
      const Io echoed = line_.write_all(&byte, 1);
      if (echoed != Io::kOk) return echoed;
    }
    if (byte == kRequest) return Io::kOk;
    note("junk %02x", byte);
  }
}

Io Device::rescue() {
  // Give an early request the chance to come before the second prompt.
  const Clock::time_point window =
      options_.wait_early ? Clock::time_point::max()
                          : Clock::now() + std::chrono::milliseconds(options_.oops_delay_ms);
  Io io = await_request(window);
  const bool early = io == Io::kOk;
  if (io != Io::kOk && io != Io::kQuiet) return io;
  io = line_.write_text(kSecondPrompt);
  if (io == Io::kOk && !early) io = await_request(Clock::time_point::max());
  if (io != Io::kOk) return io;
  note(early ? "rescue early" : "rescue");
  if (options_.repeat_echo) {
    io = line_.write_all(&kRequest, 1);
    if (io != Io::kOk) return io;
  }
  io = stall_if_due(0);
  if (io != Io::kOk) return io;
  return line_.write_text(options_.wrong_answer ? "escuX" : "escue");
}

Io Device::stall_if_due(unsigned long answered) {
  if (!options_.stall_after || *options_.stall_after != answered) return Io::kOk;
  if (!pty_.suspend_host_output()) return Io::kError;
  note("stall");
  return Io::kOk;
}

Io Device::frames() {
  uint8_t frame[kFrameSize];
  for (unsigned long transmission = 0;; ++transmission) {
    if (options_.hangup_after && transmission == *options_.hangup_after) {
      const Io said = line_.write_text(options_.farewell);
      if (said != Io::kOk) return said;
      note("hang up");
      pty_.drain(std::min(line_.deadline(), Clock::now() + std::chrono::seconds(2)));
      pty_.hang_up();
      return Io::kOk;
    }
    Io io = line_.read_exact(frame, kFrameSize, options_.halfduplex);
    if (io == Io::kOk) io = answer(frame, transmission);
    if (io != Io::kOk) return io;
  }
}

Io Device::answer(const uint8_t frame[kFrameSize], unsigned long transmission) {
  const Verdict v = judge_frame(frame, expected_, complete_);
  const bool finishes = v.taken() && v.fresh && v.last();
  if (v.taken()) {
    store_frame(frame, flash_);
    if (v.fresh) ++expected_;
    complete_ = complete_ || finishes;
  }
  const bool spoil = options_.bad_acks.count(transmission) != 0;
  Ack ack = ack_for(frame);
  if (!v.taken() || spoil) ack = damaged(ack);
  note("%lu seq=%08x adr=%08x digest=%s%s%s", transmission, v.seq, v.adr,
       v.digest_ok ? "ok" : "bad", refusal_text(v.refusal), spoil ? " ack=damaged" : "");
  Io io = stall_if_due(transmission + 1);
  if (io == Io::kOk) io = line_.write_all(ack.data(), ack.size());
  if (io == Io::kOk && finishes) io = line_.write_text(options_.after);
  return io;
}
