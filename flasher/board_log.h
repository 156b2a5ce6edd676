#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "flasher/frames.h"
#include "flasher/records.h"
#include "flasher/report.h"
#include "flasher/settings.h"
#include "flasher/workers.h"

// A station's account of its boards, whichever way they come: each board's
// record in the line's records, its line with the tally on stderr, its line
// in the JSON Lines report, and the closing tally.
class BoardLog {
 public:
  // Opens the report and the records of `opts`, when it names them. False
  // (the reason printed) when one cannot be opened, the report has no room,
  // or the input cannot be read again.
  bool open(const Settings& opts, const std::vector<FlashFrame>& frames, size_t image_bytes);

  // Board `board` at `slot` has ended. False when its record or report line
  // could not be written (the reason printed).
  bool add(const std::string& slot, size_t board, const DeviceRecord& record);

  // The live state of the slots, by their place among the devices.
  void flashing(size_t slot, size_t board, size_t frames_total);
  void waiting(size_t slot);
  // The workers' progress goes to the slots' rows from now on.
  void watch(Workers& workers);

  size_t boards() const { return boards_; }

  // Prints the closing tally: the run's status from then on, which signals
  // cannot change any more. 0 when every board was flashed and `status` is
  // 0, kSomeFailed otherwise.
  int finish(int status);

 private:
  std::string tally() const;

  std::optional<ReportLog> report_;
  std::optional<Records> records_;
  RunFacts facts_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  size_t boards_ = 0;
  size_t done_ = 0;
};
