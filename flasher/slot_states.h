#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flasher/records.h"

class Database;

// The live state of a run's slots in table `slots`, one row per slot. A
// thread of its own writes the rows on a connection of its own: the loop
// that talks to the children only hands each change over, and never waits
// for the database. A change of state is always written (each in a later
// transaction than the slot's one before, so that a reader can see it);
// progress only as its latest value. While the database does not take the
// rows, only each slot's latest state waits, and it is written when the
// database answers again.
class SlotStates {
 public:
  // How often a slot's progress is worth a write at most.
  static constexpr std::chrono::milliseconds kProgressInterval{250};
  // How long the writer waits after a failure before it tries again.
  static constexpr std::chrono::milliseconds kRetryInterval{1000};

  // Every slot starts `waiting`, before its first board (board 0).
  SlotStates(std::unique_ptr<Database> db, std::string station, std::vector<std::string> slots);
  // Writes what waits (one try more when the database does not answer),
  // then ends the thread.
  ~SlotStates();
  SlotStates(const SlotStates&) = delete;
  SlotStates& operator=(const SlotStates&) = delete;

  // The slot whose device is `path`; SIZE_MAX for none.
  size_t index_of(const std::string& path) const;

  // No board at the slot (the last one's number and progress stay).
  void waiting(size_t slot);
  // Board `board` is being flashed, `frames_total` frames.
  void flashing(size_t slot, size_t board, size_t frames_total);
  // Frames acknowledged so far, while flashing; the same value again is no change.
  void progress(size_t slot, size_t acked);
  // The board has ended with `result` (its result word).
  void ended(size_t slot, size_t board, const std::string& result, size_t acked, size_t total);

 private:
  // Hands the slot's new row to the writer; `coalesce`: it may take the
  // place of one that waits with the same state of the same board.
  void post(size_t slot, SlotRow row, bool coalesce);
  void write_rows();
  bool any_pending() const;

  std::unique_ptr<Database> db_;
  std::vector<std::string> paths_;
  std::vector<SlotRow> last_;  // the latest row of each slot; the posting thread's own

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::vector<std::deque<SlotRow>> pending_;
  bool stopping_ = false;

  std::thread writer_;  // last: started once the rest is in place
};
