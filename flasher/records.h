#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flasher/report.h"
#include "flasher/settings.h"

// The line's records: one row per board in a database that the line's other
// systems query (SQLite or PostgreSQL, opened from --records), with a local
// spool for the records the database cannot take at the moment.

// One board's row in table `boards`.
struct BoardRecord {
  std::string id;       // made by the flasher: a random UUID
  std::string station;  // --station-name, or the host name
  std::string run_id;   // a random UUID per run
  std::string slot;     // the device as given
  std::string adapter;  // vendor:product:serial of the USB adapter, or empty
  uint64_t board = 0;   // the board's number in the run
  std::string image_path;
  std::string image_sha256;
  uint64_t image_size = 0;
  uint64_t frames_total = 0;
  uint64_t frames_acked = 0;
  uint64_t resends = 0;
  std::string result;  // the result word
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::string started;   // ISO 8601 in UTC: "2026-12-25T03:14:15Z"
  std::string finished;  // likewise
  double seconds = 0;
  std::string last_diagnostic;
  std::string flasher_version;

  bool operator==(const BoardRecord&) const = default;
};

// The record as one JSON object (a spool line), members named as the columns.
Json record_json(const BoardRecord& r);

// One slot's row in table `slots`: what is at the slot now.
struct SlotRow {
  std::string station;
  std::string slot;    // the device as given
  std::string state;   // "waiting", "flashing" or the last board's result word
  uint64_t board = 0;  // the board at the slot now or last, 0 before the first
  uint64_t frames_acked = 0;
  uint64_t frames_total = 0;
  std::string updated;  // ISO 8601 in UTC to the millisecond: "2026-12-25T03:14:15.123Z"

  bool operator==(const SlotRow&) const = default;
};

// The row as one JSON object, members named as the columns.
Json slot_json(const SlotRow& r);

// A record read back from JSON: every column present with a value that both
// databases take (text as UTF-8 without NUL bytes, counts that fit a signed
// 64-bit column, real UTC times). Nothing, with `why`, for anything else.
std::optional<BoardRecord> record_from_json(const Json& j, std::string& why);

// Text as both databases keep it: bytes that are not UTF-8, and NUL bytes,
// as U+FFFD (as a record's text comes back from its JSON).
std::string stored_text(const std::string& s);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from the kernel's random source;
// false (errno set) when it cannot be read.
bool random_uuid(std::string& out);

class Database;
class SlotStates;
class Spool;

// Where a run's records go. Without --records it takes every record and
// does nothing.
class Records {
 public:
  // Opens the database and the spool that the settings name, creates the
  // schema when it is missing and writes the records that earlier runs left
  // in the spool. A database that does not answer is no error (records are
  // spooled until it does). Nothing, with `error`, when the URL is not one
  // the flasher takes, the spool cannot be made, the input cannot be read
  // or the database's schema is newer than the flasher's: the run then ends
  // before any device is touched.
  static std::optional<Records> open(const Settings& s, std::string& error);
  ~Records();
  Records(Records&&) noexcept;
  Records& operator=(Records&&) = delete;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Called before each message the records print on stderr (to take a
  // progress display away first).
  void before_messages(std::function<void()> f) { before_messages_ = std::move(f); }

  // Records how a device (a station's board number `board`) fared: committed
  // to the database, or when it cannot take it, appended to the spool and
  // synced, before this returns. False when neither took it: the record is
  // then printed on stderr, so that it is not lost.
  // The board's slot (the device it was at) then takes its result word.
  bool put(const DeviceRecord& device, size_t board);

  // The live state of slot `slot` (the device's place on the command line)
  // in table `slots`, handed to a writer of its own: these never wait for
  // the database.
  void slot_flashing(size_t slot, size_t board, size_t frames_total);
  void slot_waiting(size_t slot);
  // What takes the slots' progress (slot, frames acknowledged) while they
  // flash; empty when nothing does (no --records).
  std::function<void(size_t, size_t)> progress_watch();

 private:
  Records() = default;
  void note(const std::string& line) const;
  // The record committed, or appended to the spool; false when neither took it.
  bool keep(const DeviceRecord& device, size_t board);
  // From a record the database did not take on, records go to the spool.
  void start_spooling(const std::string& why);
  // Hands what waits in the spool to the database; false (with `why`) when
  // it did not take all of it. `written` counts what it took.
  bool write_spooled(size_t& written, std::string& why);
  // While spooling: connects again and writes what waits in the spool;
  // true when the database takes records again.
  bool reconnect();
  BoardRecord record_of(const DeviceRecord& device, size_t board) const;

  std::unique_ptr<Database> db_;  // null: no --records
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<SlotStates> slots_;  // last: its final writes come after the records'
  bool spooling_ = false;
  std::string station_;
  std::string run_id_;
  std::string image_path_;
  std::string image_sha256_;
  uint64_t image_size_ = 0;
  std::function<void()> before_messages_;
};
