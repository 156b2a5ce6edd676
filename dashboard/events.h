#pragma once

// The events of /events: one thread watches the database (events.cc's
// Watcher) and publishes each change to the hub; each client's thread
// waits on the hub for what is newer than what it has sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/store.h"

class EventHub {
 public:
  explicit EventHub(size_t max_clients) : max_clients_(max_clients) {}

  // An event's name and its data (JSON on one line).
  using Event = std::pair<std::string, std::string>;
  // Adds "event: NAME\ndata: JSON\n\n" of each for every client, all at
  // once: the clients wake once for them.
  void publish(const std::vector<Event>& events);

  // A client's place: false when there are max_clients already.
  bool join(uint64_t& next);
  void leave();

  // Waits until there are events from `next` on, `until` passes or the hub
  // stops; the events' text is appended to `out` and `next` moves past
  // them. False when the hub stops or the client fell so far behind that
  // events it has not had are gone.
  bool wait(uint64_t& next, std::string& out, std::chrono::steady_clock::time_point until);

  void stop();

 private:
  // Events kept for clients that are slow to take them.
  static constexpr size_t kKept = 4096;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
  uint64_t first_ = 0;  // the number of events_.front()
  size_t clients_ = 0;
  size_t max_clients_;
  bool stopping_ = false;
};

// Turns the database's changes into events: a `slot` event for each slot
// whose row (or boards) changed, a `board` event for each new board. While
// the database cannot be reached it tries again every second; then it
// compares every slot again, so that what changed meanwhile comes too.
class Watcher {
 public:
  Watcher(Feed& feed, EventHub& hub) : feed_(feed), hub_(hub) {}
  void run(const std::atomic<bool>& stop);

 private:
  bool resync(std::string& error);
  bool take(Changes& changes, std::string& error);
  void put_slot(const Json& row);
  void publish();

  Feed& feed_;
  EventHub& hub_;
  std::map<SlotKey, Json> rows_;  // each slot's row, as last seen
  std::map<SlotKey, SlotBoards> boards_;
  std::map<SlotKey, std::string> sent_;   // each slot's event, as last published
  std::vector<EventHub::Event> pending_;  // to publish at the end of a look
};
