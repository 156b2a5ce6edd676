#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "flasher/frames.h"
#include "flasher/link_counts.h"
#include "flasher/report.h"
#include "flasher/settings.h"
#include "imagelib/image/image.h"
#include "imagelib/sys/fd.h"

// Several devices in one run: each flashed by a child process of its own on
// the frames built once by the parent, which relays the children's output
// line by line, shows their progress and sums them up.

// Exit status of a run with several devices when any of them failed or was
// interrupted.
constexpr int kSomeFailed = 3;

// Every device given, in order.
std::vector<std::string> device_paths(const Settings& s);

// True when the run goes through the fleet: several devices, a report or
// station mode. A single device without them runs as it always has.
bool fleet_run(const Settings& s);

// The usage error in what the command line asks of the devices (the same
// device twice, also through two names; --listen with several; --count
// without --station; --burst on a half-duplex line), as one line without its
// newline; empty when there is none. Looks at the paths with stat only.
std::string device_usage_error(const Settings& s);

// How many image bytes the frames carry: each frame's data up to the end of
// the image.
size_t carried_bytes(const std::vector<FlashFrame>& frames, const Image& image);

// What a child runs for its device (settings.device): the single-device run
// on the shared frames, returning its exit status.
using DeviceRun = int (*)(const std::vector<FlashFrame>& frames, LinkCounts* counts);

// Flashes every device (settings), prints the summary, writes the report.
// 0 when every device was flashed, kSomeFailed otherwise; 1 when the report
// cannot be written, found before any device is touched.
int run_fleet(const std::vector<FlashFrame>& frames, size_t image_bytes, DeviceRun run);

// Cuts a child's output into whole lines, each given the prefix. A line
// longer than kMaxLine is cut there, so a device that never sends a newline
// cannot make the parent hold on to its output for ever; the pieces are the
// child's bytes, nothing added (a line of exactly kMaxLine bytes stays one).
class LineRelay {
 public:
  static constexpr size_t kMaxLine = 4096;

  explicit LineRelay(std::string prefix) : prefix_(std::move(prefix)) {}

  // Appends every line completed by `data` to `out`, prefixed, with its
  // newline.
  void feed(const char* data, size_t n, std::string& out);
  // Appends the unfinished last line, if any, with a newline.
  void finish(std::string& out);
  // The last line passed on, without prefix, newline or a carriage return
  // before it.
  const std::string& last_line() const { return last_; }

 private:
  void emit(std::string& out);

  std::string prefix_;
  std::string partial_;
  std::string last_;
  bool just_cut_ = false;  // the last piece passed on was cut at kMaxLine
};

// "1 board", "2 boards": a count and its noun, singular for one.
std::string counted(size_t n, const std::string& noun);

// "RESULT ACKED/TOTAL frames, N resends, S.S s", and for a failure ": " and
// its last diagnostic line (without the device's name before it, when the
// child put it there).
std::string outcome_text(const DeviceRecord& d);

// The summary line of a device, without the newline: "DEVICE: " and its
// outcome.
std::string summary_line(const DeviceRecord& d);

// The facts of the run's report: the input's size and hash, the frames.
// False (with `error`) when the input cannot be read again.
bool run_facts(const std::vector<FlashFrame>& frames, size_t image_bytes, RunFacts& facts,
               std::string& error);

// The engine under both the fleet and the station: a fixed number of slots,
// each running at most one child at a time. The parent process is single-
// threaded and sleeps in poll on the children's pipes, the signal pipe and
// one extra descriptor of its caller.
class Workers {
 public:
  struct Finished {
    size_t slot;
    DeviceRecord record;
  };

  // show_progress: the per-device display on stderr, when it is a terminal.
  Workers(const std::vector<FlashFrame>& frames, size_t slots, bool show_progress, DeviceRun run);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the process table or descriptors ran out (then `record` of
  // the slot says so through wait()).
  bool start(size_t slot, const std::string& path);
  bool running(size_t slot) const;
  bool any_running() const;
  // A terminating signal has arrived: the children were told to end.
  bool interrupted() const { return interrupted_; }

  // Sleeps until something happens: output (relayed), a child's end (its
  // record returned), a signal, or `extra_fd` (when >= 0) readable, reported
  // through `extra_ready`.
  std::vector<Finished> wait(int extra_fd, bool& extra_ready);

  // Removes the progress display from the screen.
  void clear_display();

 private:
  struct Slot;

  void interrupt();
  void relay(Slot& s, bool is_err);
  Finished reap(size_t index);
  void draw_display(bool force);

  const std::vector<FlashFrame>& frames_;
  DeviceRun run_;
  std::vector<Slot> slots_;
  LinkCounts* counts_ = nullptr;  // one per slot, shared with the children
  size_t counts_bytes_ = 0;
  UniqueFd signal_read_;
  struct sigaction old_sigpipe_ {};
  bool interrupted_ = false;
  bool display_ = false;
  bool display_shown_ = false;
  size_t display_lines_ = 0;                           // rows the display took when last drawn
  std::chrono::steady_clock::time_point last_draw_{};  // long ago: the first comes at once
};
