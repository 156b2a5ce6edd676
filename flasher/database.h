#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flasher/records.h"

// The database behind --records: table `boards` (one row per board), table
// `slots` (the live state of each slot of the stations' runs) and the
// key/value table `meta` with the schema's version. Values reach it only as
// bound parameters.

// The version of the schema this flasher makes and writes; 2 added table
// `slots` to version 1, which is upgraded in place.
constexpr int kSchemaVersion = 2;

// PostgreSQL refuses a NOTIFY payload of 8000 bytes or more: what the
// flasher sends stays under this.
constexpr size_t kMaxPayload = 7900;

class Database {
 public:
  enum class Ready {
    kYes,          // connected, the schema in place
    kUnavailable,  // cannot be reached or written now; may answer later
    kNewer,        // its schema is newer than this flasher's (or unknown to it): never written
  };

  virtual ~Database() = default;

  // Connects (when not connected) and creates the schema when it is missing,
  // in one transaction that other flashers starting at the same moment wait
  // for. Anything but kYes comes with `error`.
  virtual Ready prepare(std::string& error) = 0;

  // Writes the rows in one transaction; a row whose id is there already is
  // left as it is, so writing a row again changes nothing. False with
  // `error` when the database did not take them: then none of them, or
  // (when the answer to the commit was lost) all of them are in. The
  // connection is dropped after a failure and made again by prepare().
  // On PostgreSQL each row actually inserted is also announced on channel
  // `flasher_boards`, in the same transaction.
  virtual bool insert(const std::vector<BoardRecord>& rows, std::string& error) = 0;

  // Upserts the slots' rows in one transaction, in order (on PostgreSQL each
  // one announced on channel `flasher_slots`). False with `error`, the
  // connection dropped, as for insert().
  virtual bool put_slots(const std::vector<SlotRow>& rows, std::string& error) = 0;

  // Commits that need not reach the disk before they are reported (the
  // slots: only their latest state matters). Before the first prepare().
  void lighter_commits() { durable_ = false; }

  // The URL for messages, without a password.
  const std::string& name() const { return name_; }
  // What tells this database from others, the same however often it is
  // opened: for the spool's file names.
  const std::string& identity() const { return identity_; }

 protected:
  std::string name_;
  std::string identity_;
  bool durable_ = true;
};

// A database from --records: "sqlite:PATH" or a libpq connection URI
// ("postgresql://..." or "postgres://..."). Nothing is connected yet. Null,
// with `error`, for a URL that is neither. `password_in_url` tells whether
// the URL carries a password.
std::unique_ptr<Database> database_for(const std::string& url, bool& password_in_url,
                                       std::string& error);

std::unique_ptr<Database> sqlite_database(const std::string& path, std::string& error);
std::unique_ptr<Database> postgres_database(const std::string& uri, bool& password_in_url,
                                            std::string& error);

// One value bound to a column of `boards`.
struct BoundValue {
  enum class Kind { kNull, kText, kInteger, kReal } kind = Kind::kNull;
  std::string text;
  int64_t integer = 0;
  double real = 0;
};

// The columns of table `boards`, in the order of the bound parameters.
constexpr size_t kBoardColumnCount = 20;
extern const char* const kBoardColumns[kBoardColumnCount];

// A row's values, in the order of kBoardColumns; counts are within int64_t
// (record_from_json sees to it).
std::vector<BoundValue> bound_values(const BoardRecord& r);

// A slot row's values, in the order of kSlotColumns.
constexpr size_t kSlotColumnCount = 7;
extern const char* const kSlotColumns[kSlotColumnCount];
std::vector<BoundValue> bound_values(const SlotRow& r);

// The NOTIFY payloads: the row as JSON (a board's as its spool line, its
// last_diagnostic cut as far as needed), under kMaxPayload bytes. When even
// that is too long (paths of thousands of bytes), only the row's key; empty
// when not even that fits, and nothing is sent.
std::string notify_payload(const BoardRecord& r);
std::string notify_payload(const SlotRow& r);

// What the `schema_version` stored in `meta` (none when the schema is new)
// means for this flasher: kYes for a version it knows, kNewer (with
// `error`) for any other.
Database::Ready schema_version_check(const std::optional<std::string>& stored, std::string& error);

// "INSERT INTO boards (id, ...) VALUES (P1, ...) ON CONFLICT (id) DO NOTHING",
// with each placeholder `marker` and its number ("?" for ?1, "$" for $1).
std::string insert_statement(const char* marker);

// "INSERT INTO slots (station, ...) VALUES (P1, ...) ON CONFLICT (station,
// slot) DO UPDATE SET state = excluded.state, ...", placeholders as above.
std::string upsert_slot_statement(const char* marker);

// The statement that records the schema's version in `meta`, its value the
// first parameter: made, or raised from an older version (which
// schema_version_check has let through).
std::string version_statement(const char* marker);
