#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flasher/frames.h"
#include "flasher/link_counts.h"
#include "flasher/port.h"

// The conversation with the boot loader over a tty. The options the command
// line chose are given to each step rather than read from the settings, so
// that a child of the fleet runs it on its own device with nothing written.

// What the command line chose for the conversation.
struct LineOptions {
  bool halfduplex = false;             // every byte sent comes back as echo
  bool burst = false;                  // each frame in as few write() calls as the line takes
  bool early = false;                  // ask for rescue at the first prompt
  bool retry = false;                  // resend a frame until its ack is right
  bool corrupt = false;                // damage frames and acks at random (test aid)
  bool verbose = false;                // frame numbers, "done!"
  bool extraverbose = false;           // the per-frame hex trace as well
  ModemLine reset = ModemLine::kNone;  // pulsed before waiting for the first prompt
};

// How long --reset holds its line active.
constexpr int kResetPulseMs = 100;

// Exit status of a run whose tty went away; tty.error() says why.
constexpr int kLinkLost = 2;

// Opens `device` raw at 115200 baud; nothing when it cannot be opened.
std::optional<Tty> open_tty(const std::string& device);

// The boot loader's first prompt, which starts every conversation.
inline constexpr char kFirstPrompt[] = "Bldr |";

// Finds a 6-byte prompt in a stream fed one byte at a time. A byte that
// breaks a partial match restarts it and is not compared again.
class PromptMatch {
 public:
  explicit PromptMatch(const char* prompt) : prompt_(prompt) {}
  // True when `c` completes the prompt; the match then starts over.
  bool feed(uint8_t c);

 private:
  const char* prompt_;
  size_t matched_ = 0;
};

// Echoes the device's bytes to stdout until `prompt` (6 bytes) has come in
// whole. False when the tty is lost.
bool wait_for_prompt(Tty& tty, const char* prompt);

// The warning for a tty that refused to drive --reset's line (`err` its
// errno); the run goes on without a reset.
void warn_reset_refused(const std::string& device, ModemLine line, int err);

// Pulses the reset line when one is chosen (a tty that refuses gets one
// warning and the run goes on), waits for both prompts, asks for rescue mode and checks the answer;
// a wrong byte prints "'got' != 'want'" and aborts. False when the tty is lost.
bool enter_rescue(Tty& tty, const LineOptions& options);

// enter_rescue from just after the first prompt, which was read elsewhere.
bool rescue_after_first_prompt(Tty& tty, const LineOptions& options);

// One transmission of `frame`; `ack` receives the 32 bytes that came back
// (with --corrupt possibly damaged, as is the frame on the wire). False when
// the tty is lost.
bool send_frame(const FlashFrame& frame, Tty& tty, uint8_t ack[kAckSize],
                const LineOptions& options);

// Sends every frame in order: 0 when all were acknowledged, 1 after a bad
// ack, kLinkLost when the tty went away. `counts`, when given, follows the
// acknowledged frames and the resends as they happen.
int send_all(Tty& tty, const std::vector<FlashFrame>& frames, const LineOptions& options,
             LinkCounts* counts = nullptr);

// Copies the device's output to stdout until the tty is lost; then kLinkLost.
int listen_loop(Tty& tty);
