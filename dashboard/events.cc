/*
 * Turns changes in the records database into server-sent events for waiting clients. The Watcher's
 * loop connects the feed, takes a snapshot, then polls for changes; events gather in pending_
 * until its publish() passes them to the hub. EventHub keeps a bounded, numbered queue under one
 * mutex. A client calls join() for its starting number, then wait() repeatedly, and leave() once,
 * only if join() returned true.
 */
#include "dashboard/events.h"

#include <cstdio>
#include <set>
#include <thread>

namespace {

SlotKey key_of(const Json& row) { return {row.value("station", ""), row.value("slot", "")}; }

constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr auto kRetry = std::chrono::seconds(1);

}  // namespace

void EventHub::publish(const std::vector<Event>& events) {
  if (events.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& [name, json] : events) {
      std::string text = "event: " + name + "\ndata: ";
      text += json;
      text += "\n\n";
      events_.push_back(std::move(text));
    }
    // first_ is the number of the oldest event kept; raising it with each drop leaves the other
    // events' numbers unchanged.
    while (events_.size() > kKept) {
      events_.pop_front();
      ++first_;
    }
  }
  cv_.notify_all();
}

bool EventHub::join(uint64_t& next) {
  std::lock_guard<std::mutex> lock(m_);
  if (clients_ >= max_clients_ || stopping_) return false;
  ++clients_;
  // Starts past the newest event: with first_ 10 and 5 kept, next is 15, so nothing older is
  // replayed.
  next = first_ + events_.size();
  return true;
}

void EventHub::leave() {
  std::lock_guard<std::mutex> lock(m_);
  --clients_;
}

// A timeout returns true with out unchanged. False means the hub is stopping, or next fell below
// first_: events this client had not read were dropped, and going on would leave a gap.
bool EventHub::wait(uint64_t& next, std::string& out, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_until(lock, until, [&] { return stopping_ || next < first_ + events_.size(); });
  if (stopping_ || next < first_) return false;
  for (; next < first_ + events_.size(); ++next) out += events_[next - first_];
  return true;
}

void EventHub::stop() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Watcher::run(const std::atomic<bool>& stop) {
  bool connected = false;
  bool told = false;  // that the database cannot be read
  while (!stop) {
    std::string error;
    if (!connected) {
      connected = feed_.connect(error) && resync(error);
      publish();
      if (!connected) {
        if (!told) {
          fprintf(stderr, "flasher-dashboard: events: the records database: %s; trying again\n",
                  error.c_str());
        }
        told = true;
        // Sleeps in 50 ms steps so that a stop need not wait out kRetry.
        for (auto until = std::chrono::steady_clock::now() + kRetry;
             !stop && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      if (told) fprintf(stderr, "flasher-dashboard: events: the records database answers again\n");
      told = false;
    }
    Changes changes;
    const bool took = feed_.changes(kPoll, changes, error) && take(changes, error);
    // What was seen before a failure is still news.
    publish();
    if (!took) {
      connected = false;
      fprintf(stderr, "flasher-dashboard: events: the records database: %s; trying again\n",
              error.c_str());
      // The failure is already printed, so failed reconnects stay quiet until one succeeds.
      told = true;
    }
  }
}

// sent_ outlives a reconnect, so only slots whose text changed meanwhile are queued.
bool Watcher::resync(std::string& error) {
  std::vector<Json> rows;
  if (!feed_.snapshot(rows, boards_, error)) return false;
  rows_.clear();
  for (Json& row : rows) {
    const SlotKey key = key_of(row);
    rows_[key] = std::move(row);
    put_slot(rows_[key]);
  }
  return true;
}

bool Watcher::take(Changes& changes, std::string& error) {
  // Slots with a refreshed count whose row is still to be queued.
  std::set<SlotKey> counted;
  for (const Json& board : changes.boards) {
    const SlotKey key = key_of(board);
    // Once per slot: the count is the slot's, whatever number of its boards came.
    if (counted.insert(key).second && !feed_.count_board(board, boards_[key], error)) return false;
    pending_.emplace_back("board", json_text(board));
  }
  if (changes.every_slot) {
    std::map<SlotKey, Json> rows;
    for (Json& row : changes.slots) {
      const SlotKey key = key_of(row);
      rows[key] = std::move(row);
    }
    rows_ = std::move(rows);
    for (const auto& [key, row] : rows_) put_slot(row);
    return true;
  }
  for (Json& row : changes.slots) {
    const SlotKey key = key_of(row);
    counted.erase(key);
    rows_[key] = std::move(row);
    put_slot(rows_[key]);
  }
  // A new board changes its slot's count and diagnostic.
  for (const SlotKey& key : counted) {
    std::optional<Json> row;
    if (!feed_.slot(key, row, error)) return false;
    if (row) {
      rows_[key] = std::move(*row);
      put_slot(rows_[key]);
    }
  }
  return true;
}

// Queues the row joined with its slot's count, unless the text equals the last one queued. boards_
// must be current by then, so take() counts before it puts rows.
void Watcher::put_slot(const Json& row) {
  const SlotKey key = key_of(row);
  const Json event = slot_with_boards(row, boards_[key]);
  std::string text = json_text(event);
  std::string& sent = sent_[key];
  if (text == sent) return;
  sent = std::move(text);
  pending_.emplace_back("slot", sent);
}

void Watcher::publish() {
  hub_.publish(pending_);
  pending_.clear();
}
