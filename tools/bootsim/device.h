#pragma once

// The boot loader's side of the conversation: prompts, the rescue request
// and answer, and the frames, which it checks, stores into its flash and
// answers with an ack.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "line.h"
#include "options.h"

constexpr size_t kFlashSize = 0x80000;
constexpr size_t kFrameSize = 1024;
constexpr size_t kAckSize = 32;
constexpr size_t kDataSize = 984;

using Flash = std::array<uint8_t, kFlashSize>;
using Ack = std::array<uint8_t, kAckSize>;

// Why a frame with a good digest was not taken.
enum class Refusal { kNone, kOrder, kReserved, kAlignment };

// What the device makes of one received frame, given the number it expects
// next and the last number it took.
struct Verdict {
  uint32_t seq = 0;
  uint32_t adr = 0;
  bool digest_ok = false;
  Refusal refusal = Refusal::kNone;
  bool taken() const { return digest_ok && refusal == Refusal::kNone; }
  bool last() const { return (seq & 0x80000000u) != 0; }
  uint32_t number() const { return seq & 0xFFFFFFu; }
};

Verdict judge_frame(const uint8_t frame[kFrameSize], uint32_t expected,
                    std::optional<uint32_t> last_taken, bool complete);

// SHA-256 of the 1024 bytes with every 0x00 replaced by 0x01.
Ack ack_for(const uint8_t frame[kFrameSize]);
// An answer that differs from `ack` in every byte.
Ack damaged(const Ack& ack);
// Writes the frame's data at its adr; bytes beyond the flash are dropped.
void store_frame(const uint8_t frame[kFrameSize], Flash& flash);

// Exit statuses of a run.
constexpr int kDone = 0;        // the transfer completed, or the device hung up as asked
constexpr int kIncomplete = 1;  // the host left before the last frame
constexpr int kFailure = 2;     // bad command line or a failing system call
constexpr int kTimedOut = 3;    // the deadline passed

class Device {
 public:
  // `log` (may be null) receives the record of what arrived.
  Device(const Options& options, Pty& pty, Line& line, FILE* log);

  // Runs the conversation until the host hangs up; returns the exit status.
  int run();
  const Flash& flash() const { return flash_; }

 private:
  Io greet();
  Io rescue();
  Io frames();
  // Reads bytes until the rescue request, echoing as configured; kQuiet when
  // `until` passes first.
  Io await_request(Clock::time_point until);
  Io answer(const uint8_t frame[kFrameSize], unsigned long transmission);
  int status(Io io) const;
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const Options& options_;
  Pty& pty_;
  Line& line_;
  FILE* log_;
  Flash flash_;
  uint32_t expected_ = 0;
  std::optional<uint32_t> last_taken_;
  bool complete_ = false;
};
