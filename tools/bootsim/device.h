#pragma once

// The boot loader's side of the conversation: prompts, the rescue request
// and answer, and the frames, which it checks, stores into its flash and
// answers with an ack.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "line.h"
#include "options.h"

constexpr size_t kFlashSize = 0x80000;
constexpr size_t kFrameSize = 1024;
constexpr size_t kDataSize = 984;

using Flash = std::array<uint8_t, kFlashSize>;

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
  // Suspends the host's output when `answered` transmissions will have been
  // answered by what goes out next, so that no byte of the host's next
  // transmission can slip through first.
  Io stall_if_due(unsigned long answered);
  int status(Io io) const;
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const Options& options_;
  Pty& pty_;
  Line& line_;
  FILE* log_;
  Flash flash_;
  // Frames are taken in order, so the number before this one is the last
  // taken (if any), the only one that may come again.
  uint32_t expected_ = 0;
  bool complete_ = false;
};
