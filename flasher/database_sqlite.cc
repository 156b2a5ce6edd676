// The records in one SQLite file, which several flashers may share: WAL
// lets readers go on while one writes, and a writer waits its turn for the
// busy time-out.

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "flasher/database.h"
#include "flasher/database_libraries.h"

namespace {

const Sqlite3Library& sq() { return sqlite3_library(); }

struct SqliteClose {
  void operator()(sqlite3* db) const { sq().sqlite3_close_v2(db); }
  void operator()(sqlite3_stmt* s) const { sq().sqlite3_finalize(s); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, SqliteClose>;

// A writer holds the lock for a few milliseconds; one held for longer than
// this is not let go soon, and the records go to the spool meanwhile.
constexpr std::chrono::milliseconds kBusyTime(2000);

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS boards ("
    " id TEXT NOT NULL PRIMARY KEY,"
    " station TEXT NOT NULL,"
    " run_id TEXT NOT NULL,"
    " slot TEXT NOT NULL,"
    " adapter TEXT NOT NULL,"
    " board INTEGER NOT NULL,"
    " image_path TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " image_size INTEGER NOT NULL,"
    " frames_total INTEGER NOT NULL,"
    " frames_acked INTEGER NOT NULL,"
    " resends INTEGER NOT NULL,"
    " result TEXT NOT NULL,"
    " exit_status INTEGER,"
    " signal INTEGER,"
    " started TEXT NOT NULL,"
    " finished TEXT NOT NULL,"
    " seconds REAL NOT NULL,"
    " last_diagnostic TEXT NOT NULL,"
    " flasher_version TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS boards_finished ON boards (finished);"
    // A slot's boards, newest last: what a live view asks of each slot.
    "CREATE INDEX IF NOT EXISTS boards_slot ON boards (station, slot, started);"
    "CREATE TABLE IF NOT EXISTS slots ("
    " station TEXT NOT NULL,"
    " slot TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " board INTEGER NOT NULL,"
    " frames_acked INTEGER NOT NULL,"
    " frames_total INTEGER NOT NULL,"
    " updated TEXT NOT NULL,"
    " PRIMARY KEY (station, slot));";

class SqliteDatabase : public Database {
 public:
  explicit SqliteDatabase(std::string path) : path_(std::move(path)) {
    name_ = "sqlite:" + path_;
    // The same file whichever directory the run starts in.
    std::error_code ec;
    const std::filesystem::path full =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path_, ec), ec);
    identity_ = "sqlite:" + (ec ? path_ : full.string());
  }

  Ready prepare(std::string& error) override {
    if (db_) return Ready::kYes;
    // Two flashers that make the same new file at once can meet in a
    // deadlock (both reading it, both wanting to change it to WAL), which
    // SQLite reports at once instead of waiting: tried again for as long as
    // a lock is waited for.
    const auto until = std::chrono::steady_clock::now() + kBusyTime;
    for (;;) {
      const Ready ready = connect(error);
      if (ready != Ready::kUnavailable || (last_code_ & 0xFF) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() >= until) {
        return ready;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool insert(const std::vector<BoardRecord>& rows, std::string& error) override {
    return write(insert_, rows, error);
  }

  bool put_slots(const std::vector<SlotRow>& rows, std::string& error) override {
    return write(upsert_slot_, rows, error);
  }

 private:
  // Runs `statement` once for each row, in one transaction.
  template <typename Row>
  bool write(StatementPtr& statement, const std::vector<Row>& rows, std::string& error) {
    if (prepare(error) != Ready::kYes) return false;
    if (!exec("BEGIN IMMEDIATE")) return fail(error);
    for (const Row& r : rows) {
      sq().sqlite3_reset(statement.get());
      const std::vector<BoundValue> values = bound_values(r);
      for (size_t i = 0; i < values.size(); ++i) {
        if (!bind(statement.get(), static_cast<int>(i + 1), values[i])) return fail(error);
      }
      if (sq().sqlite3_step(statement.get()) != SQLITE_DONE) return fail(error);
    }
    if (!exec("COMMIT")) return fail(error);
    return true;
  }

  // Opens the file and puts the schema in place.
  Ready connect(std::string& error) {
    last_code_ = SQLITE_OK;
    sqlite3* raw = nullptr;
    const int rc = sq().sqlite3_open_v2(path_.c_str(), &raw,
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) return unavailable(error, rc);
    sq().sqlite3_extended_result_codes(db_.get(), 1);
    sq().sqlite3_busy_timeout(db_.get(), static_cast<int>(kBusyTime.count()));
    // A commit reaches the disk before it is reported; with lighter commits
    // (the slots) it may be lost in a power cut, never half done.
    if (!exec("PRAGMA journal_mode=WAL") ||
        !exec(durable_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL") ||
        !exec("BEGIN IMMEDIATE")) {
      return unavailable(error);
    }
    std::optional<std::string> stored;
    if (!stored_version(stored)) return unavailable(error);
    const Ready known = schema_version_check(stored, error);
    if (known != Ready::kYes) {
      drop();
      return known;
    }
    if (!exec(kSchema)) return unavailable(error);
    StatementPtr version = statement(version_statement("?").c_str());
    const std::string ours = std::to_string(kSchemaVersion);
    if (!version ||
        sq().sqlite3_bind_text(version.get(), 1, ours.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sq().sqlite3_step(version.get()) != SQLITE_DONE || !exec("COMMIT")) {
      return unavailable(error);
    }
    insert_ = statement(insert_statement("?").c_str());
    upsert_slot_ = statement(upsert_slot_statement("?").c_str());
    if (!insert_ || !upsert_slot_) return unavailable(error);
    return Ready::kYes;
  }

  bool exec(const char* sql) {
    return sq().sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  StatementPtr statement(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sq().sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr);
    return StatementPtr(s);
  }

  bool bind(sqlite3_stmt* s, int at, const BoundValue& v) {
    switch (v.kind) {
      case BoundValue::Kind::kNull:
        return sq().sqlite3_bind_null(s, at) == SQLITE_OK;
      case BoundValue::Kind::kText:
        return sq().sqlite3_bind_text64(s, at, v.text.data(), v.text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8) == SQLITE_OK;
      case BoundValue::Kind::kInteger:
        return sq().sqlite3_bind_int64(s, at, v.integer) == SQLITE_OK;
      case BoundValue::Kind::kReal:
        return sq().sqlite3_bind_double(s, at, v.real) == SQLITE_OK;
    }
    return false;
  }

  // The stored schema version, if the schema has one.
  bool stored_version(std::optional<std::string>& out) {
    StatementPtr tables =
        statement("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
    if (!tables || sq().sqlite3_step(tables.get()) != SQLITE_ROW) return false;
    if (sq().sqlite3_column_int(tables.get(), 0) == 0) return true;
    StatementPtr version = statement("SELECT value FROM meta WHERE key = 'schema_version'");
    if (!version) return false;
    const int rc = sq().sqlite3_step(version.get());
    if (rc == SQLITE_ROW) {
      const unsigned char* v = sq().sqlite3_column_text(version.get(), 0);
      out = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }

  // The failure's text, then the connection closed (which rolls back what
  // was not committed).
  bool fail(std::string& error) {
    last_code_ = sq().sqlite3_errcode(db_.get());
    error = sq().sqlite3_errmsg(db_.get());
    drop();
    return false;
  }

  Ready unavailable(std::string& error, int rc = SQLITE_OK) {
    last_code_ = db_ ? sq().sqlite3_errcode(db_.get()) : rc;
    error = db_ ? sq().sqlite3_errmsg(db_.get()) : sq().sqlite3_errstr(rc);
    drop();
    return Ready::kUnavailable;
  }

  void drop() {
    insert_.reset();
    upsert_slot_.reset();
    db_.reset();
  }

  std::string path_;
  SqlitePtr db_;
  StatementPtr insert_;
  StatementPtr upsert_slot_;
  int last_code_ = SQLITE_OK;  // of the last failure
};

}  // namespace

std::unique_ptr<Database> sqlite_database(const std::string& path, std::string& error) {
  // Both would be a database that is gone when the run ends.
  if (path.empty() || path == ":memory:") {
    error = "--records wants sqlite:FILE, a file that keeps the records";
    return nullptr;
  }
  std::string why;
  if (load_sqlite3(why) == nullptr) {
    error = "--records: cannot load SQLite: " + why;
    return nullptr;
  }
  return std::make_unique<SqliteDatabase>(path);
}
