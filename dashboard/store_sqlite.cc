// The records in an SQLite file that flashers write in WAL mode: opened
// read-only, so that readers never hold up a writer. The events come from
// polling: at most twice a second, and only when the file's data version
// says that another connection committed.

#include <sqlite3.h>

#include <thread>

#include "dashboard/store.h"
#include "flasher/database.h"

namespace {

// sqlite3_close_v2 accepts a connection that still has statements open and frees it when the last
// of them is finalized, so the order of destruction does not matter.
struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, SqliteClose>;

// A checkpoint holds readers up for moments only.
constexpr int kBusyMilliseconds = 2000;

// Lists the columns in the order of kBoardColumns. Connection::object() reads them back by
// position with the same array, so the two must stay in step.
std::string board_columns() {
  std::string list;
  for (size_t i = 0; i < kBoardColumnCount; ++i) {
    list += std::string(i > 0 ? ", " : "") + kBoardColumns[i];
  }
  return list;
}

// Each name carries its table, because the join in SqliteStore::slots() has station and slot on
// both sides.
std::string slot_columns(const char* table) {
  std::string list;
  for (size_t i = 0; i < kSlotColumnCount; ++i) {
    list += std::string(i > 0 ? ", " : "") + table + "." + kSlotColumns[i];
  }
  return list;
}

// One read-only connection and the statements it runs.
class Connection {
 public:
  // A file that does not exist is an error here, as SQLITE_OPEN_READONLY does not create one.
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so a connection may serve only one thread
  // at a time: the store's pool hands each to one caller, and the feed keeps its own.
  bool open(const std::string& path, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Taken over before rc is looked at: a failed open usually still gives a handle, which holds
    // the message and has to be closed.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      error = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
      db_.reset();
      return false;
    }
    sqlite3_busy_timeout(db_.get(), kBusyMilliseconds);
    return exec("PRAGMA query_only = 1", error);
  }

  bool exec(const char* sql, std::string& error) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db_.get());
    return false;
  }

  // Runs `sql` with `params` bound as text (nullopt as NULL) or integers,
  // calling `row` for each row.
  struct Param {
    // An integer wins over a text, and a Param with neither binds NULL. So {q.station, {}} is the
    // station when one is given and NULL otherwise.
    std::optional<std::string> text;
    std::optional<int64_t> integer;
  };
  // Rows reach the callback as they are stepped, so when a later step fails, the caller's output
  // may already hold some of them. The callback must copy what it needs, since the next step
  // invalidates the column values.
  template <typename Row>
  bool query(const char* sql, const std::vector<Param>& params, Row&& row, std::string& error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_.get());
      return false;
    }
    const StatementPtr s(raw);
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1: params[0] is ?1.
      const int at = static_cast<int>(i + 1);
      const Param& p = params[i];
      // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on how long
      // `params` lives.
      const int rc = p.integer ? sqlite3_bind_int64(s.get(), at, *p.integer)
                     : p.text  ? sqlite3_bind_text64(s.get(), at, p.text->data(), p.text->size(),
                                                     SQLITE_TRANSIENT, SQLITE_UTF8)
                               : sqlite3_bind_null(s.get(), at);
      if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_.get());
        return false;
      }
    }
    for (;;) {
      const int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) return true;
      // This includes SQLITE_BUSY, once the busy time-out has run out.
      if (rc != SQLITE_ROW) {
        error = sqlite3_errmsg(db_.get());
        return false;
      }
      row(s.get());
    }
  }

  // Which of the two tables are there yet.
  bool tables(bool& slots, bool& boards, std::string& error) {
    // A statement that names a missing table fails to prepare, so callers ask here first and treat
    // an absent table as one without rows.
    slots = boards = false;
    return query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('slots', 'boards')", {},
        [&](sqlite3_stmt* s) {
          const std::string name = text(s, 0);
          (name == "slots" ? slots : boards) = true;
        },
        error);
  }

  static std::string text(sqlite3_stmt* s, int at) {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then counts the bytes of the converted form. NULL becomes an empty
    // string.
    const unsigned char* t = sqlite3_column_text(s, at);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                      static_cast<size_t>(sqlite3_column_bytes(s, at)))
                        : std::string();
  }

  // Columns from `first` on, named `names`, as a JSON object.
  static Json object(sqlite3_stmt* s, int first, const char* const* names, size_t n) {
    // A NULL in a kText, kInteger or kReal column comes out as "", 0 or 0.0, SQLite's own
    // conversion; only kIntegerOrNull keeps it as null.
    Json o = Json::object();
    for (size_t i = 0; i < n; ++i) {
      const int at = first + static_cast<int>(i);
      switch (column_kind(names[i])) {
        case ColumnKind::kText:
          o[names[i]] = text(s, at);
          break;
        case ColumnKind::kInteger:
          o[names[i]] = sqlite3_column_int64(s, at);
          break;
        case ColumnKind::kIntegerOrNull:
          // The type has to be asked for, as sqlite3_column_int64 gives 0 for NULL and a real 0
          // would look the same.
          if (sqlite3_column_type(s, at) == SQLITE_NULL) {
            o[names[i]] = nullptr;
          } else {
            o[names[i]] = sqlite3_column_int64(s, at);
          }
          break;
        case ColumnKind::kReal:
          o[names[i]] = sqlite3_column_double(s, at);
          break;
      }
    }
    return o;
  }

  sqlite3* get() const { return db_.get(); }

 private:
  SqlitePtr db_;
};

class SqliteStore : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  // The left join keeps slots that have no board yet, and coalesce gives those '' and 0. Without a
  // `boards` table the same two values are selected as constants, so the row has one layout in
  // both cases.
  bool slots(Json& out, std::string& error) override {
    return with_connection(error, [&](Connection& c) {
      out = Json::array();
      bool slots = false, boards = false;
      if (!c.tables(slots, boards, error)) return false;
      if (!slots) return true;
      // The newest row of a slot is the one written last (SQLite gives a
      // bare column the values of the row that max() picked).
      const std::string sql =
          "SELECT " + slot_columns("s") +
          (boards ? ", coalesce(b.last_diagnostic, ''), coalesce(b.n, 0) FROM slots s LEFT JOIN "
                    "(SELECT station, slot, last_diagnostic, max(rowid), count(*) AS n FROM "
                    "boards GROUP BY station, slot) b ON b.station = s.station AND b.slot = s.slot"
                  : ", '', 0 FROM slots s") +
          " ORDER BY s.station, s.slot";
      return c.query(
          sql.c_str(), {},
          [&](sqlite3_stmt* s) {
            // The slot's own columns come first, then last_diagnostic at kSlotColumnCount and the
            // count right after it.
            SlotBoards b{sqlite3_column_int64(s, kSlotColumnCount + 1),
                         Connection::text(s, kSlotColumnCount)};
            out.push_back(
                slot_with_boards(Connection::object(s, 0, kSlotColumns, kSlotColumnCount), b));
          },
          error);
    });
  }

  // A filter that is not given is bound as NULL, which makes its condition true for every row.
  // `since` is compared as text, which follows time because canonical UTC text sorts by time. The
  // rowid settles equal `started` values, so that LIMIT and OFFSET cut pages from one definite
  // order.
  bool boards(const BoardQuery& q, Json& out, std::string& error) override {
    return with_connection(error, [&](Connection& c) {
      out = Json::array();
      bool slots = false, boards = false;
      if (!c.tables(slots, boards, error)) return false;
      if (!boards) return true;
      const std::string sql = "SELECT " + board_columns() +
                              " FROM boards WHERE (?1 IS NULL OR station = ?1) AND (?2 IS NULL OR "
                              "result = ?2) AND (?3 IS NULL OR started >= ?3) ORDER BY started "
                              "DESC, rowid DESC LIMIT ?4 OFFSET ?5";
      return c.query(
          sql.c_str(),
          {{q.station, {}}, {q.result, {}}, {q.since, {}}, {{}, q.limit}, {{}, q.offset}},
          [&](sqlite3_stmt* s) {
            out.push_back(Connection::object(s, 0, kBoardColumns, kBoardColumnCount));
          },
          error);
    });
  }

  // The hour is the first 13 characters of `finished` with the rest filled in:
  // 2026-12-25T03:14:15Z counts under 2026-12-25T03:00:00Z. A comparison is 1 or 0 in SQLite, so
  // each sum counts the rows for which it holds.
  bool yield(const std::string& from, Json& out, std::string& error) override {
    return with_connection(error, [&](Connection& c) {
      out = Json::array();
      bool slots = false, boards = false;
      if (!c.tables(slots, boards, error)) return false;
      if (!boards) return true;
      return c.query(
          "SELECT station, substr(finished, 1, 13) || ':00:00Z' AS hour, "
          "sum(result = 'done'), sum(result <> 'done') FROM boards WHERE finished >= ?1 "
          "GROUP BY station, hour ORDER BY hour, station",
          {{from, {}}},
          [&](sqlite3_stmt* s) {
            out.push_back({{"station", Connection::text(s, 0)},
                           {"hour", Connection::text(s, 1)},
                           {"done", sqlite3_column_int64(s, 2)},
                           {"failed", sqlite3_column_int64(s, 3)}});
          },
          error);
    });
  }

 private:
  // Runs `work` on an idle connection, or on a new one when none is idle. Only a connection whose
  // work succeeded goes back to the pool; after a failure it is closed on return, so a broken one
  // is not handed out again.
  template <typename Work>
  bool with_connection(std::string& error, Work&& work) {
    std::unique_ptr<Connection> c = pool_.take();
    if (!c) {
      c = std::make_unique<Connection>();
      if (!c->open(path_, error)) return false;
    }
    // Each read is a transaction of its own: a statement sees one state.
    if (!work(*c)) return false;
    pool_.give(std::move(c));
    return true;
  }

  std::string path_;
  Pool<Connection> pool_;
};

// Finds changes by two marks: version_, the data version last seen, and last_rowid_, the newest
// board already reported. snapshot() sets both and changes() moves them on. Data versions compare
// only within one connection, so after connect() has opened a new one, snapshot() has to come
// before changes().
class SqliteFeed : public Feed {
 public:
  explicit SqliteFeed(std::string path) : path_(std::move(path)) {}

  bool connect(std::string& error) override {
    if (connected_) return true;
    conn_ = Connection();
    connected_ = conn_.open(path_, error);
    return connected_;
  }

  bool snapshot(std::vector<Json>& slots, std::map<SlotKey, SlotBoards>& boards,
                std::string& error) override {
    slots.clear();
    boards.clear();
    // Read before the rows: a commit that falls in between leaves version_ behind, so the next
    // changes() looks again instead of missing it.
    if (!read_version(version_, error)) return lost();
    bool has_slots = false, has_boards = false;
    if (!conn_.tables(has_slots, has_boards, error)) return lost();
    // One transaction: the rows, the aggregates and the last rowid agree.
    if (!conn_.exec("BEGIN", error)) return lost();
    bool ok = !has_slots || read_slots(slots, error);
    // Stays 0 when there is no `boards` table, so that all its rows count as new once it appears.
    last_rowid_ = 0;
    if (ok && has_boards) {
      // With max(rowid) in the list, last_diagnostic comes from the newest row of each group.
      ok = conn_.query(
          "SELECT station, slot, last_diagnostic, max(rowid), count(*) FROM boards GROUP BY "
          "station, slot",
          {},
          [&](sqlite3_stmt* s) {
            boards[{Connection::text(s, 0), Connection::text(s, 1)}] =
                SlotBoards{sqlite3_column_int64(s, 4), Connection::text(s, 2)};
            // The highest of the groups' maxima: slots ending at rowids 7 and 12 give 12.
            last_rowid_ = std::max<int64_t>(last_rowid_, sqlite3_column_int64(s, 3));
          },
          error);
    }
    std::string ignored;
    // Ends the transaction after a failure as well. Nothing was written, so its own result does
    // not matter.
    conn_.exec("COMMIT", ignored);
    return ok || lost();
  }

  // Sleeps for the whole of `wait`, even when a commit comes early, so the caller's `wait` sets
  // the pace of the polling.
  bool changes(std::chrono::milliseconds wait, Changes& out, std::string& error) override {
    out = Changes();
    std::this_thread::sleep_for(wait);
    int64_t version = 0;
    if (!read_version(version, error)) return lost();
    // Nothing was committed: `out` stays empty with every_slot false, so its empty `slots` does
    // not read as a database without slots.
    if (version == version_) return true;
    version_ = version;
    bool has_slots = false, has_boards = false;
    if (!conn_.tables(has_slots, has_boards, error)) return lost();
    if (!conn_.exec("BEGIN", error)) return lost();
    bool ok = true;
    if (has_boards) {
      // A VACUUM may number the rows anew.
      int64_t max_rowid = 0;
      ok = conn_.query(
          "SELECT coalesce(max(rowid), 0) FROM boards", {},
          [&](sqlite3_stmt* s) { max_rowid = sqlite3_column_int64(s, 0); }, error);
      // If the last board reported was 120 and the highest is now 100, the mark drops to 100 and
      // the next board, 101, is still reported. Left at 120, it would hide the boards up to there.
      if (max_rowid < last_rowid_) last_rowid_ = max_rowid;
      const std::string sql =
          "SELECT rowid, " + board_columns() + " FROM boards WHERE rowid > ?1 ORDER BY rowid";
      ok = ok &&
           conn_.query(
               sql.c_str(), {{{}, last_rowid_}},
               [&](sqlite3_stmt* s) {
                 // Moves on with each row, and the ascending order leaves it at the highest.
                 // Column 0 is the rowid, so the board's columns start at 1.
                 last_rowid_ = sqlite3_column_int64(s, 0);
                 out.boards.push_back(Connection::object(s, 1, kBoardColumns, kBoardColumnCount));
               },
               error);
    }
    // The data version does not tell which rows changed, so all slots are given each time.
    out.every_slot = true;
    if (ok && has_slots) ok = read_slots(out.slots, error);
    std::string ignored;
    conn_.exec("COMMIT", ignored);
    return ok || lost();
  }

  // A missing table or row is no failure: the result is true and `row` stays empty.
  bool slot(const SlotKey& key, std::optional<Json>& row, std::string& error) override {
    row.reset();
    bool has_slots = false, has_boards = false;
    if (!conn_.tables(has_slots, has_boards, error)) return lost();
    if (!has_slots) return true;
    const std::string sql =
        "SELECT " + slot_columns("slots") + " FROM slots WHERE station = ?1 AND slot = ?2";
    return conn_.query(
               sql.c_str(), {{key.first, {}}, {key.second, {}}},
               [&](sqlite3_stmt* s) {
                 row = Connection::object(s, 0, kSlotColumns, kSlotColumnCount);
               },
               error) ||
           lost();
  }

  // Every new row is seen once, in the order it was written: the newest is
  // the last one.
  bool count_board(const Json& board, SlotBoards& boards, std::string&) override {
    // Adding one is right only because changes() gives rows above the rowid that snapshot()
    // counted up to: a slot counted at 4 becomes 5 with its next board. Calling this twice for one
    // board would count it twice.
    ++boards.count;
    boards.last_diagnostic = board.value("last_diagnostic", "");
    return true;
  }

 private:
  // The value changes when another connection commits to the file; only whether it differs
  // matters, not by how much.
  bool read_version(int64_t& version, std::string& error) {
    return conn_.query(
        "PRAGMA data_version", {}, [&](sqlite3_stmt* s) { version = sqlite3_column_int64(s, 0); },
        error);
  }

  // Appends to `slots`, so callers pass an empty vector: snapshot() clears it, changes() starts
  // from a new Changes.
  bool read_slots(std::vector<Json>& slots, std::string& error) {
    const std::string sql =
        "SELECT " + slot_columns("slots") + " FROM slots ORDER BY station, slot";
    return conn_.query(
        sql.c_str(), {},
        [&](sqlite3_stmt* s) {
          slots.push_back(Connection::object(s, 0, kSlotColumns, kSlotColumnCount));
        },
        error);
  }

  // Gives false so that callers can return it directly. The old connection stays open until
  // connect() replaces it.
  bool lost() {
    connected_ = false;
    return false;
  }

  std::string path_;
  Connection conn_;
  bool connected_ = false;
  int64_t version_ = -1;
  int64_t last_rowid_ = 0;
};

}  // namespace

// The store and the feed share only the path, each opening connections of its own on first use.
RecordsReader sqlite_records(const std::string& path) {
  return {std::make_unique<SqliteStore>(path), std::make_unique<SqliteFeed>(path)};
}
