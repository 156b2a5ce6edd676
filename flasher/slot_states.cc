#include "flasher/slot_states.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "flasher/database.h"
#include "flasher/report.h"

namespace {

constexpr char kWaiting[] = "waiting";
constexpr char kFlashing[] = "flashing";

}  // namespace

SlotStates::SlotStates(std::unique_ptr<Database> db, std::string station,
                       std::vector<std::string> slots)
    : db_(std::move(db)), paths_(std::move(slots)), pending_(paths_.size()) {
  const std::string now = iso8601_utc_ms(std::chrono::system_clock::now());
  for (size_t i = 0; i < paths_.size(); ++i) {
    SlotRow row;
    // As in the boards' rows: the two meet on these.
    row.station = stored_text(station);
    row.slot = stored_text(paths_[i]);
    row.state = kWaiting;
    row.updated = now;
    last_.push_back(row);
    pending_[i].push_back(row);
  }
  // Signals stay with the thread that handles them: the writer takes none
  // (a stop signal must reach the run's loop, and none may end the run once
  // its summary is out).
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  writer_ = std::thread([this] { write_rows(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

SlotStates::~SlotStates() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

size_t SlotStates::index_of(const std::string& path) const {
  const auto at = std::find(paths_.begin(), paths_.end(), path);
  return at != paths_.end() ? static_cast<size_t>(at - paths_.begin()) : SIZE_MAX;
}

void SlotStates::waiting(size_t slot) {
  if (last_[slot].state == kWaiting) return;
  SlotRow row = last_[slot];
  row.state = kWaiting;
  post(slot, std::move(row), false);
}

void SlotStates::flashing(size_t slot, size_t board, size_t frames_total) {
  SlotRow row = last_[slot];
  row.state = kFlashing;
  row.board = board;
  row.frames_acked = 0;
  row.frames_total = frames_total;
  post(slot, std::move(row), false);
}

void SlotStates::progress(size_t slot, size_t acked) {
  SlotRow row = last_[slot];
  if (row.state != kFlashing || row.frames_acked == acked) return;
  row.frames_acked = acked;
  post(slot, std::move(row), true);
}

void SlotStates::ended(size_t slot, size_t board, const std::string& result, size_t acked,
                       size_t total) {
  SlotRow row = last_[slot];
  row.state = result;
  row.board = board;
  row.frames_acked = acked;
  row.frames_total = total;
  post(slot, std::move(row), false);
}

void SlotStates::post(size_t slot, SlotRow row, bool coalesce) {
  row.updated = iso8601_utc_ms(std::chrono::system_clock::now());
  last_[slot] = row;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::deque<SlotRow>& q = pending_[slot];
    if (coalesce && !q.empty() && q.back().state == row.state && q.back().board == row.board) {
      q.back() = std::move(row);
    } else {
      q.push_back(std::move(row));
    }
  }
  wake_.notify_one();
}

bool SlotStates::any_pending() const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [](const std::deque<SlotRow>& q) { return !q.empty(); });
}

void SlotStates::write_rows() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool failed = false;
  std::chrono::steady_clock::time_point retry_at;
  for (;;) {
    // After a failure the database has a while before it is asked again,
    // whatever comes meanwhile; at the end it gets one more try at once.
    if (failed && !stopping_) wake_.wait_until(lock, retry_at, [this] { return stopping_; });
    if (!stopping_) wake_.wait(lock, [this] { return stopping_ || any_pending(); });
    if (!any_pending()) return;  // stopping, and everything written
    // While the database does not take them, only each slot's latest
    // state waits.
    if (failed) {
      for (std::deque<SlotRow>& q : pending_) {
        if (q.size() > 1) q.erase(q.begin(), q.end() - 1);
      }
    }
    // A round: the oldest waiting row of each slot, so that each change of
    // a slot is committed after the one before.
    std::vector<size_t> slots;
    std::vector<SlotRow> rows;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].empty()) continue;
      slots.push_back(i);
      rows.push_back(std::move(pending_[i].front()));
      pending_[i].pop_front();
    }
    const bool last_try = stopping_;
    lock.unlock();
    std::string error;
    const bool ok = db_->put_slots(rows, error);
    lock.lock();
    failed = !ok;
    if (ok) continue;
    // Not taken: what came meanwhile is newer, else it waits again.
    for (size_t k = 0; k < slots.size(); ++k) {
      std::deque<SlotRow>& q = pending_[slots[k]];
      if (q.empty()) q.push_back(std::move(rows[k]));
    }
    if (last_try) return;
    retry_at = std::chrono::steady_clock::now() + kRetryInterval;
  }
}
