#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "flasher/fleet_display.h"
#include "flasher/frames.h"
#include "flasher/line_relay.h"
#include "flasher/link_counts.h"
#include "flasher/report.h"
#include "flasher/result.h"
#include "imagelib/sys/fd.h"

// The engine under both the fleet and the station: child processes that
// flash one device each, their output relayed line by line, their ends
// reaped into records.

// What a child runs for its device: the single-device run on the shared
// frames, returning its exit status. `counts` follows the run, when there.
using DeviceRun = std::function<int(const std::string& device,
                                    const std::vector<FlashFrame>& frames, LinkCounts* counts)>;

// How a child that ended with `wait_status` fared: by its exit status (0,
// 1 bad ack, 2 the tty lost, which `stalled` tells apart) or by the signal
// that ended it; a stop signal, or any signal once the run was
// `interrupted`, is an interruption.
Result result_of(int wait_status, bool stalled, bool interrupted);

// A fixed number of slots, each running at most one child at a time. The
// parent process is single-threaded and sleeps in poll on the children's
// pipes, the signal pipe and one extra descriptor of its caller. While it
// lives, SIGINT, SIGTERM and SIGHUP end the children (a second one kills
// them outright) instead of the parent.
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

  // Starts a child for the device at `path` in `slot`; it keeps `keep_fd`
  // (when >= 0) of the parent's descriptors, a tty the parent holds open.
  // False (errno set) when the process table or descriptors ran out.
  bool start(size_t slot, const std::string& path, int keep_fd = -1);
  bool running(size_t slot) const;
  bool any_running() const;
  // A child not finished `seconds` after its conversation began is ended
  // (SIGTERM, which puts its tty back, then SIGKILL if it stays) and reaped
  // as timed out. 0, the default, lets every child take as long as it takes.
  void set_timeout(int seconds) { timeout_seconds_ = seconds; }
  // The conversation in `slot` begins now: its time-out counts from here. A
  // child's start begins it; a caller whose board comes later says so.
  void begin_conversation(size_t slot);

  // While children run, `f` is told each running slot's frames acknowledged
  // every `interval` or so (from the wait after it is due).
  using ProgressWatch = std::function<void(size_t slot, size_t acked)>;
  void watch_progress(ProgressWatch f, std::chrono::milliseconds interval);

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
  // Ends the children whose time is up; the poll time-out (ms, -1 for none)
  // until the next one's.
  int enforce_timeouts();
  // Tells the progress watch when it is due; the poll time-out until the
  // next time (-1 for none).
  int watch_due();

  const std::vector<FlashFrame>& frames_;
  DeviceRun run_;
  std::vector<Slot> slots_;
  LinkCounts* counts_ = nullptr;  // one per slot, shared with the children
  size_t counts_bytes_ = 0;
  UniqueFd signal_read_;
  struct sigaction old_sigpipe_ {};
  bool interrupted_ = false;
  int timeout_seconds_ = 0;
  bool show_display_ = false;
  FleetDisplay display_;
  ProgressWatch progress_watch_;
  std::chrono::milliseconds progress_interval_{0};
  std::chrono::steady_clock::time_point progress_due_{};
};
