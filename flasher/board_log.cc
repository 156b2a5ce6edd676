/*
 * Counts a station's boards and passes each result on to the records, to stderr and to the JSON
 * Lines report. open() comes before the boards: it fills the report, the records and the run's
 * facts, and the later calls pass over a report or records that are absent. add() then updates the
 * counts that finish() turns into the exit status.
 */
#include "flasher/board_log.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "flasher/fleet.h"
#include "flasher/line_relay.h"
#include "flasher/progress.h"
#include "flasher/records.h"
#include "flasher/slot_states.h"
#include "flasher/tty_restore.h"

bool BoardLog::open(const Settings& opts, const std::vector<FlashFrame>& frames,
                    size_t image_bytes) {
  std::string error;
  if (!opts.report.empty()) {
    // Room for a board's line from the slot with the longest path.
    size_t longest = 0;
    for (const std::string& p : device_paths(opts)) longest = std::max(longest, p.size());
    std::optional<ReportLog> report = ReportLog::open(
        opts.report, error, report_room(opts.input.size(), 1, longest, LineRelay::kMaxLine));
    if (report) report_.emplace(std::move(*report));
    // If the report did not open, error already holds the reason and run_facts() is not reached,
    // so one message serves both failures.
    if (!report_ || !run_facts(opts.input, frames, image_bytes, facts_, error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  std::optional<Records> records = Records::open(opts, error);
  if (!records) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  records_.emplace(std::move(*records));
  return true;
}

std::string BoardLog::tally() const {
  return counted(boards_, "board") + ": " + std::to_string(done_) + " done, " +
         std::to_string(boards_ - done_) + " failed";
}

bool BoardLog::add(const std::string& slot, size_t board, const DeviceRecord& record) {
  // Counted before anything is written, so the tally on this board's own line includes it.
  ++boards_;
  if (record.result == Result::kDone) ++done_;
  // Committed before the line, so that a line on the screen means a record exists.
  const bool recorded = !records_ || records_->put(record, board);
  fflush(stdout);
  fprintf(stderr, "%s: board %zu: %s; %s\n", slot.c_str(), board, outcome_text(record).c_str(),
          tally().c_str());
  // A failed record does not keep the report line from being written, but either failure makes the
  // result false.
  if (!report_) return recorded;
  std::string error;
  if (report_->append(
          json_text(
              board_json(facts_, board, iso8601_utc(std::chrono::system_clock::now()), record), -1),
          error)) {
    return recorded;
  }
  fprintf(stderr, "%s\n", error.c_str());
  return false;
}

void BoardLog::flashing(size_t slot, size_t board, size_t frames_total) {
  if (records_) records_->slot_flashing(slot, board, frames_total);
}

void BoardLog::waiting(size_t slot) {
  if (records_) records_->slot_waiting(slot);
}

void BoardLog::watch(Workers& workers) {
  if (records_) workers.watch_progress(records_->progress_watch(), SlotStates::kProgressInterval);
}

int BoardLog::finish(int status) {
  // As with the fleet's summary: the status it tells is the one the run ends with.
  block_stop_signals();
  fprintf(stderr, "%s, %.1f s\n", tally().c_str(),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  // With 2 of 3 boards done this is kSomeFailed even for status 0; with no boards the counts agree
  // and status alone decides.
  return status != 0 || done_ != boards_ ? kSomeFailed : 0;
}
