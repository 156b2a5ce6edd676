/*
 * Runs one flashing job over several devices and adds up how they fared. device_usage_error finds
 * conflicting options and repeated devices, and fleet_run tells whether a command line needs this
 * path at all. run_fleet opens the report and the record output first, then starts a child for
 * each device and takes in a DeviceRecord as each one ends. The slot number ties a path, its child
 * and its record together. outcome_text and summary_line word those records for the closing
 * summary, and run_facts supplies what the report says about the input.
 */
#include "flasher/fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "flasher/line_relay.h"
#include "flasher/progress.h"
#include "flasher/records.h"
#include "flasher/slot_states.h"
#include "flasher/tty_restore.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/verbose.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameData = sizeof(FlashFrame::data);

std::string fixed1(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", v);
  return text;
}

}  // namespace

std::vector<std::string> device_paths(const Settings& s) {
  std::vector<std::string> paths = {s.device};
  paths.insert(paths.end(), s.more_devices.begin(), s.more_devices.end());
  return paths;
}

// A lone device goes this way too when a report or records are asked for, since run_fleet opens
// and fills both.
bool fleet_run(const Settings& s) {
  return !s.more_devices.empty() || !s.report.empty() || s.station || !s.records.empty();
}

// The option rules come first and need no look at the paths; the first one broken is returned.
// Each path is then compared with those before it, so the message names the earlier spelling
// first.
std::string device_usage_error(const Settings& s) {
  const std::vector<std::string> paths = device_paths(s);
  if (s.listen && paths.size() > 1) return "--listen works with one device only";
  if (s.listen && s.station) return "--listen does not work with --station";
  if (s.count > 0 && !s.station) return "--count works only with --station";
  if (s.fixture && !s.station) return "--fixture works only with --station";
  if (s.burst && s.halfduplex) return "--burst does not work with --halfduplex";
  struct Seen {
    const std::string* path;
    bool known;
    struct stat st;
    std::filesystem::path resolved;  // for a path that is not there yet
  };
  std::vector<Seen> seen;
  for (const std::string& p : paths) {
    Seen here{&p, false, {}, {}};
    // Any failure of stat counts as not there, and such a path is compared by its resolved name
    // instead of by device or inode number.
    here.known = stat(p.c_str(), &here.st) == 0;
    if (!here.known) {
      // A station slot before its board comes: the same place however it
      // is spelt or whichever linked directory leads there.
      std::error_code ec;
      here.resolved = std::filesystem::weakly_canonical(p, ec);
      if (ec) here.resolved = std::filesystem::path(p).lexically_normal();
    }
    for (const Seen& other : seen) {
      bool same = *other.path == p;
      if (!same && here.known && other.known) {
        // A device node is the device it names, whatever the path; another
        // file is itself.
        same = S_ISCHR(here.st.st_mode) && S_ISCHR(other.st.st_mode)
                   ? here.st.st_rdev == other.st.st_rdev
                   : here.st.st_dev == other.st.st_dev && here.st.st_ino == other.st.st_ino;
      }
      if (!same && !here.known && !other.known) same = here.resolved == other.resolved;
      if (same) return "'" + *other.path + "' and '" + p + "' are the same device";
    }
    // Added only after the comparisons, so a path never meets itself. The entry points into
    // `paths`, which must outlive `seen`.
    seen.push_back(here);
  }
  return "";
}

size_t carried_bytes(const std::vector<FlashFrame>& frames, const Image& image) {
  const int64_t high = image.high;
  size_t total = 0;
  for (const FlashFrame& f : frames) {
    // With high at 1000 and 984 data bytes a frame, frames at 0 and 984 give 984 + 16 = 1000; the
    // padding of the last is left out. Without the test, a frame past the end would give a
    // negative number that turns huge as size_t.
    if (f.adr < high) total += static_cast<size_t>(std::min<int64_t>(high - f.adr, kFrameData));
  }
  return total;
}

std::string summary_line(const DeviceRecord& d) { return d.path + ": " + outcome_text(d); }

std::string outcome_text(const DeviceRecord& d) {
  std::string line = std::string(result_text(d.result)) + " " + std::to_string(d.frames_acked) +
                     "/" + std::to_string(d.frames_total) + " frames, " +
                     counted(d.resends, "resend") + ", " + fixed1(d.seconds) + " s";
  // The child names its device in its own messages, as a single-device run
  // must; the summary has named it already.
  std::string_view diagnostic = d.last_diagnostic;
  const std::string own = d.path + ": ";
  if (diagnostic.substr(0, own.size()) == own) diagnostic.remove_prefix(own.size());
  // A device that is done may still have left a diagnostic; it is not shown.
  if (d.result != Result::kDone && !diagnostic.empty()) line += ": " + std::string(diagnostic);
  return line;
}

bool run_facts(const std::string& input, const std::vector<FlashFrame>& frames, size_t image_bytes,
               RunFacts& facts, std::string& error) {
  facts.version = flasher_version();
  facts.input_path = input;
  facts.frames = frames.size();
  facts.image_bytes = image_bytes;
  facts.started = iso8601_utc(std::chrono::system_clock::now());
  return hash_file(input, facts.input_size, facts.input_sha256, error);
}

int run_fleet(const Settings& opts, const std::vector<FlashFrame>& frames, size_t image_bytes,
              const DeviceRun& run) {
  const std::vector<std::string> paths = device_paths(opts);
  RunFacts facts;
  std::string error;
  size_t path_bytes = 0;
  for (const std::string& p : paths) path_bytes += p.size();
  std::optional<ReportFile> report =
      opts.report.empty() ? std::nullopt
                          : ReportFile::create(opts.report, error,
                                               report_room(opts.input.size(), paths.size(),
                                                           path_bytes, LineRelay::kMaxLine));
  // Checked before any child starts, so failure here costs no device its contents. When create
  // fails, run_facts is skipped and the message stays create's.
  if (!opts.report.empty()) {
    if (!report || !run_facts(opts.input, frames, image_bytes, facts, error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  std::optional<Records> line_records = Records::open(opts, error);
  if (!line_records) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bool recorded = true;
  const Clock::time_point start = Clock::now();
  // Sized up front and indexed by slot, so summary and report keep the command line's order
  // whichever child ends first.
  std::vector<DeviceRecord> records(paths.size());
  // Until the report is written, a signal only stops children.
  Workers workers(frames, paths.size(), !verbose, run);
  line_records->before_messages([&workers] { workers.clear_display(); });
  workers.set_timeout(opts.timeout);
  workers.watch_progress(line_records->progress_watch(), SlotStates::kProgressInterval);
  for (size_t i = 0; i < paths.size(); ++i) {
    records[i].path = paths[i];
    records[i].frames_total = frames.size();
    if (workers.start(i, paths[i])) {
      line_records->slot_flashing(i, i + 1, frames.size());
    } else {
      records[i].result = Result::kAborted;
      records[i].last_diagnostic = std::string("cannot start: ") + strerror(errno);
      // put stands left of && so that it still runs after an earlier record failed; one failure
      // keeps `recorded` false to the end.
      recorded = line_records->put(records[i], i + 1) && recorded;
    }
  }
  while (workers.any_running()) {
    bool unused = false;
    for (Workers::Finished& f : workers.wait(-1, unused)) {
      recorded = line_records->put(f.record, f.slot + 1) && recorded;
      // Moved only after put has read the record.
      records[f.slot] = std::move(f.record);
    }
  }
  workers.clear_display();
  size_t done = 0;
  std::string summary;
  for (const DeviceRecord& r : records) {
    summary += summary_line(r) + "\n";
    if (r.result == Result::kDone) ++done;
  }
  summary += counted(records.size(), "device") + ": " + std::to_string(done) + " done, " +
             std::to_string(records.size() - done) + " failed, " +
             fixed1(std::chrono::duration<double>(Clock::now() - start).count()) + " s\n";
  // The summary bypasses stdio, so buffered output must go out first to appear ahead of it.
  fflush(stdout);
  // The summary tells the outcome: a signal after it must not end the run
  // with another status than the one it tells.
  block_stop_signals();
  (void)write_all(STDERR_FILENO, summary);  // a reader that went away loses it
  int status = done == records.size() && recorded ? 0 : kSomeFailed;
  if (report) {
    // The devices have been through their runs by now, so a failed commit gives kSomeFailed, not
    // the 1 that means none was touched.
    if (!report->commit(json_text(run_json(facts, records), 2) + "\n", error)) {
      fprintf(stderr, "%s\n", error.c_str());
      status = kSomeFailed;
    }
  }
  return status;
}
