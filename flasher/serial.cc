/*
 * Talks to a board over its tty: an optional reset pulse, two prompts and a one-letter request
 * bring it into rescue, and then frames go out one at a time, each waiting for its ack. The
 * handshake functions return false when a Tty call fails, and a wrong byte in the answer ends the
 * process instead. send_all does no handshake of its own; it compares each ack with the expected
 * one and turns a failed transmission into a result word by asking the Tty why. Traces and the
 * board's output go to stdout, diagnostics to stderr.
 */
#include "flasher/serial.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flasher/progress.h"
#include "flasher/result.h"
#include "imagelib/sys/hex.h"

namespace {

// Bytes compared per prompt, without the terminating NUL: "oops?|" is six.
constexpr size_t kPromptSize = 6;
constexpr char kSecondPrompt[] = "oops?|";
constexpr uint8_t kRescueRequest = 'r';
constexpr char kRescueAnswer[] = "escue";

// Reads one byte and aborts unless it is `want`.
bool expect_byte(Tty& tty, char want) {
  uint8_t got = 0;
  // False means that the read failed, never that the byte was wrong.
  if (!tty.read_byte(got)) return false;
  if (got != static_cast<uint8_t>(want)) {
    fprintf(stderr, "'%c' != '%c'\n", got, want);
    fflush(stderr);
    abort();
  }
  return true;
}

void print_hex(const uint8_t* bytes, size_t n) { fputs(to_hex(bytes, n).c_str(), stdout); }

void trace_frame(const FlashFrame& frame, const uint8_t wire[kFrameSize],
                 const LineOptions& options) {
  if (!options.verbose) return;
  printf("%d.", static_cast<int>(frame.seq & 0xFFFFFF));
  if (options.extraverbose) {
    uint8_t ack[kAckSize];
    expected_ack(frame, ack);
    printf("[adr:%08x, data:", frame.adr);
    print_hex(wire, kFrameSize);
    printf(", ack:");
    for (const uint8_t b : ack) printf("%02x", b);  // the expected ack in lower case
    printf("] ");
  }
  fflush(stdout);
}

// The unseeded C library generator, so that every run damages the same
// transmissions.
bool draw_corruption() { return rand() % 3 == 0; }

}  // namespace

std::optional<Tty> open_tty(const std::string& device) { return Tty::open(device); }

// matched_ stays below kPromptSize between calls, so the index is in range. The sixth matching
// byte takes it from 5 to 6, which returns true and resets it for another match.
bool PromptMatch::feed(uint8_t c) {
  matched_ = c == static_cast<uint8_t>(prompt_[matched_]) ? matched_ + 1 : 0;
  if (matched_ < kPromptSize) return false;
  matched_ = 0;
  return true;
}

bool wait_for_prompt(Tty& tty, const char* prompt) {
  printf("(waiting for \"%s\")", prompt);
  fflush(stdout);
  PromptMatch match(prompt);
  for (;;) {
    uint8_t c = 0;
    if (!tty.read_byte(c)) return false;
    putchar(c);
    fflush(stdout);
    if (match.feed(c)) return true;
  }
}

// Takes errno as a value because the flush and the print here may change it.
void warn_reset_refused(const std::string& device, ModemLine line, int err) {
  fflush(stdout);
  fprintf(stderr, "%s: cannot drive %s: %s; going on without a reset\n", device.c_str(),
          line == ModemLine::kDtr ? "DTR" : "RTS", strerror(err));
}

bool enter_rescue(Tty& tty, const LineOptions& options) {
  if (!tty.pulse(options.reset, kResetPulseMs))
    warn_reset_refused(tty.name(), options.reset, errno);
  return wait_for_prompt(tty, kFirstPrompt) && rescue_after_first_prompt(tty, options);
}

bool rescue_after_first_prompt(Tty& tty, const LineOptions& options) {
  // The request is sent once: here with early, otherwise after the second prompt.
  if (options.early && !tty.write_byte(kRescueRequest)) return false;
  if (!wait_for_prompt(tty, kSecondPrompt)) return false;
  if (!options.early && !tty.write_byte(kRescueRequest)) return false;
  if (options.halfduplex && !expect_byte(tty, static_cast<char>(kRescueRequest))) return false;
  for (const char* p = kRescueAnswer; *p != '\0'; ++p) {
    if (!expect_byte(tty, *p)) return false;
  }
  return true;
}

bool send_frame(const FlashFrame& frame, Tty& tty, uint8_t ack[kAckSize],
                const LineOptions& options) {
  uint8_t wire[kFrameSize];
  frame_bytes(frame, wire);
  // Traced before any damage, so the trace shows the frame as it was meant.
  trace_frame(frame, wire, options);
  // The damage lives in the wire copy only, so the stored frame stays intact.
  if (options.corrupt && draw_corruption()) wire[0] ^= 1;
  const bool sent =
      options.burst ? tty.write_burst(wire, kFrameSize) : tty.write_bytes(wire, kFrameSize);
  if (!sent) return false;
  // On a half-duplex line the sent bytes come back first; they are read off, uncompared, so that
  // the next read starts at the ack.
  if (options.halfduplex) {
    uint8_t echo[kFrameSize];
    if (!tty.read_exact(echo, kFrameSize)) return false;
  }
  if (options.extraverbose) {
    // Flushed before the blocking read: an ack that never comes leaves an open brace in the trace.
    printf("{");
    fflush(stdout);
  }
  if (!tty.read_exact(ack, kAckSize)) return false;
  if (options.extraverbose) {
    print_hex(ack, kAckSize);
    printf("}\n");
    fflush(stdout);
  }
  // Flipping a bit of a good ack makes send_all see a mismatch, so with retry a frame that arrived
  // intact is sent again.
  if (options.corrupt && draw_corruption()) ack[0] ^= 1;
  return true;
}

int send_all(Tty& tty, const std::vector<FlashFrame>& frames, const LineOptions& options,
             LinkCounts* counts) {
  // Only on a terminal, and not when the traces already show the progress.
  Progress progress(isatty(STDERR_FILENO) && !options.verbose ? stderr : nullptr, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    uint8_t want[kAckSize];
    expected_ack(frames[i], want);
    for (;;) {
      uint8_t got[kAckSize];
      if (!send_frame(frames[i], tty, got, options)) {
        // A timeout takes precedence over a stall; a failure that is neither counts as a hang-up.
        const Result lost = tty.timed_out() ? Result::kTimedOut
                            : tty.stalled() ? Result::kStalled
                                            : Result::kHungUp;
        progress.finish(result_text(lost), i);
        return kLinkLost;
      }
      if (memcmp(got, want, kAckSize) == 0) break;
      if (!options.retry) {
        progress.finish(result_text(Result::kBadAck), i);
        fprintf(stderr, "(bad ack)\n");
        return 1;
      }
      if (counts != nullptr) ++counts->resends;
    }
    // Updated after each frame, so the count holds even if a later one fails: losing the link at
    // index 5 leaves 5.
    if (counts != nullptr) counts->acked = static_cast<uint32_t>(i + 1);
    progress.update(i + 1);
  }
  progress.finish("flashed", frames.size());
  if (options.verbose) fprintf(stderr, "done!\n");
  return 0;
}

// Has no successful end: it echoes bytes until a read fails.
int listen_loop(Tty& tty) {
  for (;;) {
    uint8_t c = 0;
    if (!tty.read_byte(c)) return kLinkLost;
    putchar(c);
    fflush(stdout);
  }
}
