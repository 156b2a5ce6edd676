#pragma once

// The records database as the dashboard reads it: tables `slots` and
// `boards` of the flasher's --records database, SQLite or PostgreSQL. It
// only reads: SQLite is opened read-only, PostgreSQL sessions are read-only,
// and nothing is created (a table not there yet reads as empty). Values
// reach the statements only as bound parameters.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flasher/database.h"  // Json, json_text (text that is not UTF-8 as U+FFFD)

// A slot: (station, slot).
using SlotKey = std::pair<std::string, std::string>;

// What the rows of /api/boards are filtered by; `since` is canonical UTC
// text ("2026-12-25T03:14:15Z").
struct BoardQuery {
  std::optional<std::string> station;
  std::optional<std::string> result;
  std::optional<std::string> since;
  long limit = 100;
  long offset = 0;
};

// The reads behind the API, safe from several threads at once. Each gives
// false, with `error`, when the database cannot be read now; the next call
// connects again.
class Store {
 public:
  virtual ~Store() = default;
  // Every slot as /api/slots shows it, ordered by station and slot.
  virtual bool slots(Json& out, std::string& error) = 0;
  // The boards newest first by `started`.
  virtual bool boards(const BoardQuery& q, Json& out, std::string& error) = 0;
  // Done and failed boards per station and hour of `finished`, from the
  // hour `from` (canonical UTC text) on, ordered by hour and station.
  virtual bool yield(const std::string& from, Json& out, std::string& error) = 0;
};

// The boards of one slot as its tile shows them.
struct SlotBoards {
  int64_t count = 0;
  std::string last_diagnostic;
};

// What changed in the database since the last look.
struct Changes {
  std::vector<Json> boards;  // new rows, as /api/boards shows them, oldest first
  std::vector<Json> slots;   // rows of `slots` (the seven columns)
  bool every_slot = false;   // `slots` holds every slot there is
};

// The source of the events: a connection of its own, used by one thread.
class Feed {
 public:
  virtual ~Feed() = default;
  // Connects when not connected; false with `error`.
  virtual bool connect(std::string& error) = 0;
  // Every slot row and the boards of each slot, as they are now. From here
  // on changes() reports what is newer.
  virtual bool snapshot(std::vector<Json>& slots, std::map<SlotKey, SlotBoards>& boards,
                        std::string& error) = 0;
  // Waits for at most `wait` and gives what changed meanwhile; false, with
  // `error`, when the connection is lost (connect() makes it again).
  virtual bool changes(std::chrono::milliseconds wait, Changes& out, std::string& error) = 0;
  // The row of one slot, when there is one.
  virtual bool slot(const SlotKey& key, std::optional<Json>& row, std::string& error) = 0;
  // Brings `boards` (the slot's, as known so far) up to date after `board`
  // (a row from changes()) was seen.
  virtual bool count_board(const Json& board, SlotBoards& boards, std::string& error) = 0;
};

// The store and feed of a --records URL ("sqlite:FILE" or a libpq URI);
// nothing is connected yet. Null, with `error`, for a URL that is neither.
struct RecordsReader {
  std::unique_ptr<Store> store;
  std::unique_ptr<Feed> feed;
};
std::optional<RecordsReader> open_records(const std::string& url, std::string& error);
RecordsReader sqlite_records(const std::string& path);
RecordsReader postgres_records(const std::string& uri);

// How a column of `boards` or `slots` shows in JSON.
enum class ColumnKind { kText, kInteger, kIntegerOrNull, kReal };
ColumnKind column_kind(const std::string& name);

// A slot's row with its boards, as /api/slots shows it.
Json slot_with_boards(Json row, const SlotBoards& boards);

// Connections kept for the next request; at most a few idle ones.
template <typename Connection>
class Pool {
 public:
  std::unique_ptr<Connection> take() {
    std::lock_guard<std::mutex> lock(m_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Connection> c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  void give(std::unique_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(m_);
    if (idle_.size() < kIdle) idle_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kIdle = 8;
  std::mutex m_;
  std::vector<std::unique_ptr<Connection>> idle_;
};
