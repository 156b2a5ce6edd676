#include "device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "common/endian.h"

namespace {

constexpr char kFirstPrompt[] = "Bldr |";
constexpr char kSecondPrompt[] = "oops?|";
constexpr uint8_t kRequest = 'r';

void sha256(const uint8_t* data, size_t n, uint8_t out[32]) {
  unsigned int len = 0;
  if (EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // Cannot happen with a working libcrypto; a zero digest never matches.
    memset(out, 0, 32);
  }
}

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

}  // namespace

Verdict judge_frame(const uint8_t frame[kFrameSize], uint32_t expected,
                    std::optional<uint32_t> last_taken, bool complete) {
  Verdict v;
  v.seq = load_le32(frame + 32);
  v.adr = load_le32(frame + 36);
  uint8_t digest[32];
  sha256(frame + 32, kFrameSize - 32, digest);
  v.digest_ok = memcmp(digest, frame, 32) == 0;
  if (!v.digest_ok) return v;
  const bool fresh = !complete && v.number() == expected;
  const bool resent = last_taken && v.number() == *last_taken;
  if ((v.seq & 0x7F000000u) != 0) {
    v.refusal = Refusal::kReserved;
  } else if (v.adr % 4 != 0) {
    v.refusal = Refusal::kAlignment;
  } else if (!fresh && !resent) {
    v.refusal = Refusal::kOrder;
  }
  return v;
}

Ack ack_for(const uint8_t frame[kFrameSize]) {
  Ack ack;
  sha256(frame, kFrameSize, ack.data());
  for (uint8_t& b : ack) b = b == 0 ? 1 : b;
  return ack;
}

Ack damaged(const Ack& ack) {
  Ack wrong;
  // An ack byte is never 0x00, so 0x01 in place of 0x00 still differs.
  for (size_t i = 0; i < kAckSize; ++i) {
    const uint8_t b = ack[i] ^ 0xFF;
    wrong[i] = b == 0 ? 1 : b;
  }
  return wrong;
}

void store_frame(const uint8_t frame[kFrameSize], Flash& flash) {
  const uint64_t adr = load_le32(frame + 36);
  if (adr >= kFlashSize) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kDataSize, kFlashSize - adr));
  memcpy(flash.data() + adr, frame + 40, n);
}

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
  return line_.write_text(options_.wrong_answer ? "escuX" : "escue");
}

Io Device::frames() {
  uint8_t frame[kFrameSize];
  for (unsigned long transmission = 0;; ++transmission) {
    if (options_.hangup_after && transmission == *options_.hangup_after) {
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
  const Verdict v = judge_frame(frame, expected_, last_taken_, complete_);
  const bool finishes = v.taken() && !complete_ && v.number() == expected_ && v.last();
  if (v.taken()) {
    store_frame(frame, flash_);
    if (!complete_ && v.number() == expected_) ++expected_;
    last_taken_ = v.number();
    complete_ = complete_ || finishes;
  }
  const bool spoil = options_.bad_acks.count(transmission) != 0;
  Ack ack = ack_for(frame);
  if (!v.taken() || spoil) ack = damaged(ack);
  note("%lu seq=%08x adr=%08x digest=%s%s%s", transmission, v.seq, v.adr,
       v.digest_ok ? "ok" : "bad", refusal_text(v.refusal), spoil ? " ack=damaged" : "");
  Io io = line_.write_all(ack.data(), ack.size());
  if (io == Io::kOk && finishes) io = line_.write_text(options_.after);
  return io;
}
