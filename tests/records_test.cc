// The line's records without a flasher run: a record's JSON and its checks,
// the spool's files, the URLs --records takes, and an SQLite database
// written and read back through SQLite's own interface.

#include "flasher/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flasher/database.h"
#include "flasher/slot_states.h"
#include "flasher/spool.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

BoardRecord sample(uint64_t board = 3) {
  BoardRecord r;
  r.id = "id-" + std::to_string(board);
  r.station = "line-2";
  r.run_id = "run-1";
  r.slot = "/dev/serial/by-id/usb-FTDI_A1-if00-port0";
  r.adapter = "0403:6001:A1";
  r.board = board;
  r.image_path = "fw.hex";
  r.image_sha256 = std::string(64, 'a');
  r.image_size = 65536;
  r.frames_total = 67;
  r.frames_acked = 12;
  r.resends = 2;
  r.result = "hung-up";
  r.exit_status = 2;
  r.signal = std::nullopt;
  r.started = "2026-12-25T03:14:15Z";
  r.finished = "2026-12-25T03:14:21Z";
  r.seconds = 6.125;
  r.last_diagnostic = "read failed: Input/output error";
  r.flasher_version = "1.5 28001e4";
  return r;
}

TEST(RecordJson, RoundTripsEveryColumn) {
  const BoardRecord r = sample();
  const Json j = record_json(r);
  // The spool's lines carry exactly the table's columns, in its order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>(kBoardColumns, kBoardColumns + kBoardColumnCount));
  std::string why;
  const std::optional<BoardRecord> back = record_from_json(Json::parse(j.dump()), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(*back, r);
}

// Whatever a spool line holds, what comes out is a row both databases take,
// or nothing with the reason.
TEST(RecordJson, RefusesWhatADatabaseWouldNotTake) {
  struct Case {
    const char* key;
    Json value;
    const char* why;  // empty: taken
  };
  const Case cases[] = {
      {"id", "", "'id' is empty"},
      {"id", 7, "'id' is not text"},
      {"station", nullptr, "'station' is not text"},
      {"board", -1, "'board' is not a count"},
      {"board", 1.5, "'board' is not a count"},
      {"board", uint64_t{1} << 63, "'board' is not a count"},
      {"board", (uint64_t{1} << 63) - 1, ""},
      {"image_size", "65536", "'image_size' is not a count"},
      {"exit_status", int64_t{1} << 31, "'exit_status' is not a number or null"},
      {"exit_status", "0", "'exit_status' is not a number or null"},
      {"exit_status", nullptr, ""},
      {"signal", -9, ""},
      {"signal", true, "'signal' is not a number or null"},
      {"started", "2026-02-30T00:00:00Z", "'started' is not a UTC time"},
      {"started", "2026-12-25 03:14:15Z", "'started' is not a UTC time"},
      {"started", "2026-12-25T24:00:00Z", "'started' is not a UTC time"},
      {"finished", "2026-12-25T03:14:15+01:00", "'finished' is not a UTC time"},
      {"finished", "2028-02-29T23:59:59Z", ""},
      {"seconds", -0.5, "'seconds' is not a number of seconds"},
      {"seconds", "1", "'seconds' is not a number of seconds"},
      {"seconds", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    Json j = record_json(sample());
    j[c.key] = c.value;
    std::string why;
    const std::optional<BoardRecord> r = record_from_json(j, why);
    EXPECT_EQ(r.has_value(), c.why[0] == '\0');
    if (!r) {
      EXPECT_EQ(why, c.why);
    }
  }
  for (const char* key : {"id", "seconds", "flasher_version"}) {
    SCOPED_TRACE(std::string("without ") + key);
    Json j = record_json(sample());
    j.erase(key);
    std::string why;
    EXPECT_FALSE(record_from_json(j, why));
    EXPECT_NE(why.find(key), std::string::npos) << why;
  }
  std::string why;
  EXPECT_FALSE(record_from_json(Json::array({1}), why));
  EXPECT_EQ(why, "not a JSON object");
  EXPECT_FALSE(record_from_json(Json::parse("{", nullptr, false), why));
}

TEST(RecordJson, NulBytesBecomeReplacementCharacters) {
  Json j = record_json(sample());
  j["last_diagnostic"] = std::string("a\0b\0", 4);
  std::string why;
  const std::optional<BoardRecord> r = record_from_json(j, why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->last_diagnostic,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(RandomUuid, Version4AndNeverTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id;
    ASSERT_TRUE(random_uuid(id));
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      EXPECT_TRUE(dash ? id[k] == '-'
                       : std::isxdigit(static_cast<unsigned char>(id[k])) &&
                             !std::isupper(static_cast<unsigned char>(id[k])))
          << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A stand-in database: what it was given, batch by batch; it refuses while
// `refuse` is set.
struct Taker {
  std::vector<std::vector<BoardRecord>> batches;
  bool refuse = false;

  Spool::Writer writer() {
    return [this](const std::vector<BoardRecord>& rows, std::string& error) {
      if (refuse) {
        error = "refused";
        return false;
      }
      batches.push_back(rows);
      return true;
    };
  }
  std::vector<uint64_t> boards() const {
    std::vector<uint64_t> b;
    for (const auto& batch : batches) {
      for (const BoardRecord& r : batch) b.push_back(r.board);
    }
    return b;
  }
};

std::string line_of(const BoardRecord& r) { return json_text(record_json(r), -1); }

std::vector<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

std::unique_ptr<Spool> open_spool(const std::string& dir, const std::string& run,
                                  const std::string& db = "sqlite:/line.db") {
  std::string error;
  std::unique_ptr<Spool> s = Spool::open(dir, db, run, error);
  EXPECT_TRUE(s) << error;
  return s;
}

TEST(Spool, ARunsOwnRecordsGoOnceWritten) {
  test::TempDir dir;
  std::unique_ptr<Spool> spool = open_spool(dir.path(), "run-a");
  ASSERT_TRUE(spool);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{fs::path(spool->path()).filename()});
  EXPECT_EQ(fs::path(spool->path()).filename().string().rfind("records-", 0), 0u);
  std::string error;
  for (uint64_t b = 1; b <= 3; ++b) ASSERT_TRUE(spool->append(line_of(sample(b)), error)) << error;
  EXPECT_EQ(spool->held(), 3u);
  EXPECT_EQ(test::read_text(spool->path()),
            line_of(sample(1)) + "\n" + line_of(sample(2)) + "\n" + line_of(sample(3)) + "\n");

  Taker db;
  db.refuse = true;
  Spool::Drained d = spool->drain(db.writer());
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "refused");
  EXPECT_EQ(spool->held(), 3u);
  db.refuse = false;
  d = spool->drain(db.writer());
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.written, 3u);
  EXPECT_EQ(db.boards(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(spool->held(), 0u);
  EXPECT_EQ(test::read_text(spool->path()), "");
  // Nothing held: the file goes with the run.
  spool.reset();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST(Spool, WhatAnEndedRunLeftIsWrittenByTheNextRunForTheSameDatabase) {
  test::TempDir dir;
  std::string error;
  std::string left;
  {
    std::unique_ptr<Spool> ended = open_spool(dir.path(), "run-a");
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->append(line_of(sample(1)), error)) << error;
    left = ended->path();
  }
  ASSERT_TRUE(fs::exists(left));
  {
    // Another database's run leaves it alone.
    std::unique_ptr<Spool> other = open_spool(dir.path(), "run-b", "sqlite:/other.db");
    Taker db;
    EXPECT_EQ(other->drain(db.writer()).written, 0u);
    EXPECT_TRUE(fs::exists(left));
  }
  std::unique_ptr<Spool> next = open_spool(dir.path(), "run-c");
  Taker db;
  db.refuse = true;
  EXPECT_FALSE(next->drain(db.writer()).ok);
  EXPECT_TRUE(fs::exists(left));
  db.refuse = false;
  const Spool::Drained d = next->drain(db.writer());
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.written, 1u);
  EXPECT_EQ(db.boards(), std::vector<uint64_t>{1});
  EXPECT_FALSE(fs::exists(left));
}

// A run that still holds its file (here another spool in this process: the
// lock is its open file's) keeps it; once it has ended, the file is taken.
TEST(Spool, AFileItsRunStillHoldsIsLeftAlone) {
  test::TempDir dir;
  std::string error;
  std::unique_ptr<Spool> alive = open_spool(dir.path(), "run-a");
  ASSERT_TRUE(alive->append(line_of(sample(1)), error)) << error;
  std::unique_ptr<Spool> other = open_spool(dir.path(), "run-b");
  Taker db;
  EXPECT_EQ(other->drain(db.writer()).written, 0u);
  EXPECT_EQ(test::read_text(alive->path()), line_of(sample(1)) + "\n");
  const std::string path = alive->path();
  alive.reset();
  EXPECT_EQ(other->drain(db.writer()).written, 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST(Spool, LinesThatAreNoRecordsAreKeptApart) {
  test::TempDir dir;
  std::string left;
  {
    std::unique_ptr<Spool> ended = open_spool(dir.path(), "run-a");
    left = ended->path();
    std::string error;
    ASSERT_TRUE(ended->append(line_of(sample(1)), error));
    ASSERT_TRUE(ended->append("{\"id\": \"x\"}", error));
    ASSERT_TRUE(ended->append(line_of(sample(2)), error));
  }
  // A crash while a line was written leaves it cut short.
  {
    const UniqueFd fd(open(left.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(write_all(fd.get(), line_of(sample(3)).substr(0, 40)));
  }
  std::unique_ptr<Spool> next = open_spool(dir.path(), "run-b");
  Taker db;
  const Spool::Drained d = next->drain(db.writer());
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(db.boards(), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(test::read_text(left + ".bad"),
            "{\"id\": \"x\"}\n" + line_of(sample(3)).substr(0, 40) + "\n");
  EXPECT_EQ(d.notes,
            std::vector<std::string>{"'" + left + "' held 2 lines that are no records; kept in '" +
                                     left + ".bad'"});
}

TEST(Spool, ManyRecordsGoInBatches) {
  test::TempDir dir;
  std::unique_ptr<Spool> spool = open_spool(dir.path(), "run-a");
  std::string error;
  for (uint64_t b = 1; b <= 600; ++b) ASSERT_TRUE(spool->append(line_of(sample(b)), error));
  Taker db;
  EXPECT_EQ(spool->drain(db.writer()).written, 600u);
  ASSERT_EQ(db.batches.size(), 3u);
  for (const auto& batch : db.batches) EXPECT_LE(batch.size(), 256u);
  EXPECT_EQ(db.boards().back(), 600u);
}

TEST(Spool, WhereItLives) {
  {
    test::EnvAs state("XDG_STATE_HOME", "/srv/state");
    std::string error;
    EXPECT_EQ(default_spool_dir(error), "/srv/state/flasher");
  }
  for (const char* state : {"relative/state", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(state != nullptr ? state : "unset");
    // A relative XDG_STATE_HOME does not count.
    test::EnvAs xdg("XDG_STATE_HOME", state);
    test::EnvAs home("HOME", "/home/op");
    std::string error;
    EXPECT_EQ(default_spool_dir(error), "/home/op/.local/state/flasher");
  }
  test::TempDir dir;
  test::write_file(dir.file("file"), std::string("x"));
  std::string error;
  EXPECT_FALSE(Spool::open(dir.file("file/spool"), "sqlite:/x", "run", error));
  EXPECT_EQ(error.rfind("cannot spool records in '" + dir.file("file/spool") + "': ", 0), 0u)
      << error;
  // A directory that is not there yet is made.
  EXPECT_TRUE(Spool::open(dir.file("a/b"), "sqlite:/x", "run", error)) << error;
}

TEST(RecordsUrl, WhatItTakes) {
  struct Case {
    std::string url;
    std::string name;   // empty: refused with `error`
    std::string error;  // the start of it
    bool password;
  };
  const Case cases[] = {
      {"sqlite:line.db", "sqlite:line.db", "", false},
      {"sqlite:", "", "--records wants sqlite:FILE, a file that keeps the records", false},
      {"sqlite::memory:", "", "--records wants sqlite:FILE, a file that keeps the records", false},
      {"mysql://line/db", "",
       "--records wants sqlite:FILE or postgresql://..., not 'mysql://line/db'", false},
      {"line.db", "", "--records wants sqlite:FILE or postgresql://..., not 'line.db'", false},
      {"postgres://db.line/records", "postgres://db.line/records", "", false},
      {"postgresql://op:s3cret@db.line:5433/records", "postgresql://op@db.line:5433/records", "",
       true},
      {"postgresql://op@db.line/records?password=s3cret&sslmode=require",
       "postgresql://op@db.line/records?sslmode=require", "", true},
      {"postgresql:///records?host=/run/pg&password=x", "postgresql:///records?host=/run/pg", "",
       true},
      {"postgresql://db.line/records?no_such_option=1", "", "--records: invalid URI query", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    bool password = !c.password;
    const std::unique_ptr<Database> db = database_for(c.url, password, error);
    if (c.name.empty()) {
      EXPECT_FALSE(db);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      continue;
    }
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(db->name(), c.name);
    EXPECT_EQ(password, c.password);
    // The password is never part of what names the database.
    EXPECT_EQ(db->identity().find("s3cret"), std::string::npos);
  }
}

TEST(SchemaVersion, OnlyTheOnesThisFlasherKnows) {
  struct Case {
    std::optional<std::string> stored;
    Database::Ready ready;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, Database::Ready::kYes, ""},
      {"1", Database::Ready::kYes, ""},
      {"2", Database::Ready::kYes, ""},
      {"3", Database::Ready::kNewer,
       "its schema version is 3, newer than this flasher's 2: use a "
       "newer flasher"},
      {"0", Database::Ready::kNewer, "its schema version '0' is not one this flasher knows (2)"},
      {"one", Database::Ready::kNewer,
       "its schema version 'one' is not one this flasher knows (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("none"));
    std::string error;
    EXPECT_EQ(schema_version_check(c.stored, error), c.ready);
    EXPECT_EQ(error, c.error);
  }
}

// What SQLite itself reads back from the file.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  std::string error;
  std::vector<std::string> rows = test::sqlite_rows(path, sql, &error);
  if (!error.empty()) ADD_FAILURE() << error;
  return rows;
}

TEST(SqliteRecords, SchemaMadeOnceAndEveryRowOnce) {
  test::TempDir dir;
  const std::string path = dir.file("line.db");
  std::string error;
  bool password = true;
  std::unique_ptr<Database> db = database_for("sqlite:" + path, password, error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(db->prepare(error), Database::Ready::kYes) << error;
  EXPECT_EQ(query(path, "SELECT key, value FROM meta"),
            std::vector<std::string>{"schema_version|2"});
  EXPECT_EQ(query(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  BoardRecord fired = sample(1);
  fired.exit_status.reset();
  fired.signal = 6;
  fired.last_diagnostic = "it's \"quoted\"; DROP TABLE boards; --";
  ASSERT_TRUE(db->insert({sample(1 + 1), fired}, error)) << error;
  // Again, and through a second connection as another run would: nothing
  // is written twice.
  ASSERT_TRUE(db->insert({fired}, error)) << error;
  std::unique_ptr<Database> again = database_for("sqlite:" + path, password, error);
  ASSERT_EQ(again->prepare(error), Database::Ready::kYes) << error;
  ASSERT_TRUE(again->insert({sample(2), sample(4)}, error)) << error;
  EXPECT_EQ(query(path,
                  "SELECT board, exit_status, signal, last_diagnostic FROM boards ORDER BY "
                  "board"),
            (std::vector<std::string>{"1|NULL|6|it's \"quoted\"; DROP TABLE boards; --",
                                      "2|2|NULL|read failed: Input/output error",
                                      "4|2|NULL|read failed: Input/output error"}));
  EXPECT_EQ(query(path, "SELECT * FROM boards WHERE board = 2"),
            std::vector<std::string>{"id-2|line-2|run-1|/dev/serial/by-id/usb-FTDI_A1-if00-port0|"
                                     "0403:6001:A1|2|fw.hex|" +
                                     std::string(64, 'a') +
                                     "|65536|67|12|2|hung-up|2|NULL|2026-12-25T03:14:15Z|"
                                     "2026-12-25T03:14:21Z|6.125|read failed: Input/output error|"
                                     "1.5 28001e4"});
  EXPECT_EQ(query(path,
                  "SELECT typeof(board), typeof(seconds), typeof(started) FROM boards "
                  "LIMIT 1"),
            std::vector<std::string>{"integer|real|text"});
}

TEST(SqliteRecords, ANewerSchemaIsNeverWritten) {
  test::TempDir dir;
  const std::string path = dir.file("line.db");
  test::run_capture("sqlite3 " + path +
                    " \"CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
                    " INSERT INTO meta VALUES ('schema_version', '3')\"");
  std::string error;
  bool password = false;
  std::unique_ptr<Database> db = database_for("sqlite:" + path, password, error);
  EXPECT_EQ(db->prepare(error), Database::Ready::kNewer);
  EXPECT_EQ(error, "its schema version is 3, newer than this flasher's 2: use a newer flasher");
  // Nothing was made beside what was there.
  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"meta"});
  EXPECT_FALSE(db->insert({sample()}, error));
}

TEST(SqliteRecords, AFileThatIsNoDatabaseIsUnavailable) {
  test::TempDir dir;
  const std::string path = dir.file("line.db");
  test::write_file(path, std::string(4096, 'x'));
  std::string error;
  bool password = false;
  std::unique_ptr<Database> db = database_for("sqlite:" + path, password, error);
  EXPECT_EQ(db->prepare(error), Database::Ready::kUnavailable);
  EXPECT_EQ(error, "file is not a database");
}

}  // namespace

namespace {

// A database of version 1, as the flasher before table `slots` made it.
void make_version_1(const std::string& path) {
  test::run_capture(
      "sqlite3 " + path +
      " \"CREATE TABLE meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
      " INSERT INTO meta VALUES ('schema_version', '1');"
      " CREATE TABLE boards (id TEXT NOT NULL PRIMARY KEY, station TEXT NOT NULL, run_id TEXT NOT"
      " NULL, slot TEXT NOT NULL, adapter TEXT NOT NULL, board INTEGER NOT NULL, image_path TEXT"
      " NOT NULL, image_sha256 TEXT NOT NULL, image_size INTEGER NOT NULL, frames_total INTEGER"
      " NOT NULL, frames_acked INTEGER NOT NULL, resends INTEGER NOT NULL, result TEXT NOT NULL,"
      " exit_status INTEGER, signal INTEGER, started TEXT NOT NULL, finished TEXT NOT NULL,"
      " seconds REAL NOT NULL, last_diagnostic TEXT NOT NULL, flasher_version TEXT NOT NULL);"
      " CREATE INDEX boards_finished ON boards (finished);"
      " INSERT INTO boards VALUES ('old', 'A', 'run-0', '/dev/ttyUSB0', '', 1, 'fw.hex', '', 1,"
      " 1, 1, 0, 'done', 0, NULL, '2026-12-24T03:14:15Z', '2026-12-24T03:14:16Z', 1.0, '',"
      " '1.4')\"");
}

SlotRow slot_row(const std::string& slot, const std::string& state, uint64_t board, uint64_t acked,
                 uint64_t total, const std::string& updated) {
  SlotRow r;
  r.station = "line-2";
  r.slot = slot;
  r.state = state;
  r.board = board;
  r.frames_acked = acked;
  r.frames_total = total;
  r.updated = updated;
  return r;
}

}  // namespace

TEST(SqliteRecords, AVersion1FileIsUpgradedInPlace) {
  test::TempDir dir;
  const std::string path = dir.file("line.db");
  make_version_1(path);
  std::string error;
  bool password = false;
  std::unique_ptr<Database> db = database_for("sqlite:" + path, password, error);
  ASSERT_EQ(db->prepare(error), Database::Ready::kYes) << error;
  EXPECT_EQ(query(path, "SELECT key, value FROM meta"),
            std::vector<std::string>{"schema_version|2"});
  EXPECT_EQ(query(path, "SELECT name FROM pragma_table_info('slots') ORDER BY cid"),
            (std::vector<std::string>{"station", "slot", "state", "board", "frames_acked",
                                      "frames_total", "updated"}));
  EXPECT_EQ(query(path, "SELECT name FROM pragma_index_list('slots')"),
            std::vector<std::string>{"sqlite_autoindex_slots_1"});
  EXPECT_EQ(query(path, "SELECT name FROM pragma_index_info('boards_slot') ORDER BY seqno"),
            (std::vector<std::string>{"station", "slot", "started"}));
  // What was there stays, and both tables take rows.
  ASSERT_TRUE(db->insert({sample(7)}, error)) << error;
  ASSERT_TRUE(db->put_slots({slot_row("/dev/ttyUSB0", "waiting", 0, 0, 0, "t")}, error)) << error;
  EXPECT_EQ(query(path, "SELECT id, board FROM boards ORDER BY board"),
            (std::vector<std::string>{"old|1", "id-7|7"}));
}

TEST(SqliteRecords, ASlotHasOneRowThatEachChangeUpdates) {
  test::TempDir dir;
  const std::string path = dir.file("line.db");
  std::string error;
  bool password = false;
  std::unique_ptr<Database> db = database_for("sqlite:" + path, password, error);
  db->lighter_commits();
  const std::string a = "/dev/serial/by-id/it's \"a\"; DROP TABLE slots; --";
  ASSERT_TRUE(db->put_slots({slot_row(a, "waiting", 0, 0, 0, "2026-12-25T03:14:15.001Z"),
                             slot_row("/dev/b", "waiting", 0, 0, 0, "2026-12-25T03:14:15.002Z")},
                            error))
      << error;
  ASSERT_TRUE(db->put_slots({slot_row(a, "flashing", 4, 12, 67, "2026-12-25T03:14:16.500Z"),
                             slot_row(a, "bad-ack", 4, 13, 67, "2026-12-25T03:14:17.000Z")},
                            error))
      << error;
  // Another station's slot of the same name is a row of its own.
  SlotRow other = slot_row("/dev/b", "done", 9, 67, 67, "2026-12-25T03:14:18.000Z");
  other.station = "line-3";
  ASSERT_TRUE(db->put_slots({other}, error)) << error;
  EXPECT_EQ(query(path, "SELECT * FROM slots ORDER BY station, slot"),
            (std::vector<std::string>{"line-2|/dev/b|waiting|0|0|0|2026-12-25T03:14:15.002Z",
                                      "line-2|" + a + "|bad-ack|4|13|67|2026-12-25T03:14:17.000Z",
                                      "line-3|/dev/b|done|9|67|67|2026-12-25T03:14:18.000Z"}));
  EXPECT_EQ(
      query(path, "SELECT typeof(board), typeof(frames_acked), typeof(updated) FROM slots LIMIT 1"),
      std::vector<std::string>{"integer|integer|text"});
  EXPECT_EQ(query(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(SlotTime, UtcToTheMillisecond) {
  using namespace std::chrono;
  const system_clock::time_point t =
      system_clock::time_point(seconds(1798168455)) + milliseconds(7) + microseconds(999);
  EXPECT_EQ(iso8601_utc_ms(t), "2026-12-25T03:14:15.007Z");
  EXPECT_EQ(iso8601_utc_ms(system_clock::time_point(seconds(1798168455))),
            "2026-12-25T03:14:15.000Z");
}

TEST(NotifyPayload, TheRowAsJsonUnder7900Bytes) {
  // As the spool line, when it fits.
  const BoardRecord plain = sample();
  EXPECT_EQ(notify_payload(plain), json_text(record_json(plain), -1));
  const SlotRow slot = slot_row("/dev/a", "flashing", 3, 1, 67, "2026-12-25T03:14:15.123Z");
  EXPECT_EQ(notify_payload(slot),
            "{\"station\":\"line-2\",\"slot\":\"/dev/a\",\"state\":\"flashing\",\"board\":3,"
            "\"frames_acked\":1,\"frames_total\":67,\"updated\":\"2026-12-25T03:14:15.123Z\"}");

  // A long diagnostic is cut (on a whole character) so that the rest fits;
  // control characters take six bytes each in JSON.
  struct Case {
    const char* what;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"ascii", std::string(20000, 'x')},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"control characters", std::string(3000, '\x1b')},
      {"just over", std::string(kMaxPayload - json_text(record_json(plain), -1).size() +
                                    plain.last_diagnostic.size(),
                                'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardRecord r = sample();
    r.last_diagnostic = c.diagnostic;
    const std::string payload = notify_payload(r);
    EXPECT_LT(payload.size(), kMaxPayload);
    // As much of the diagnostic as fits: one more character would not.
    EXPECT_GT(payload.size(), kMaxPayload - 8);
    std::string why;
    const std::optional<BoardRecord> back = record_from_json(Json::parse(payload), why);
    ASSERT_TRUE(back) << why;
    EXPECT_FALSE(back->last_diagnostic.empty());
    EXPECT_EQ(c.diagnostic.rfind(back->last_diagnostic, 0), 0u);
    BoardRecord rest = *back;
    rest.last_diagnostic = r.last_diagnostic;
    EXPECT_EQ(rest, r);
  }

  // Paths too long for any of it: the key alone, or nothing at all.
  BoardRecord far = sample();
  far.image_path = std::string(8000, 'p');
  EXPECT_EQ(notify_payload(far),
            "{\"id\":\"id-3\",\"station\":\"line-2\",\"slot\":\"" + far.slot + "\",\"board\":3}");
  SlotRow deep = slot;
  deep.slot = std::string(7950, 's');
  EXPECT_EQ(notify_payload(deep), "");
  deep.slot = std::string(7000, 's');
  deep.state = std::string(1000, 'w');
  EXPECT_EQ(notify_payload(deep), "{\"station\":\"line-2\",\"slot\":\"" + deep.slot + "\"}");
}

// A database whose put_slots the test holds up and fails at will; it notes
// every call and the thread that made it.
struct SlotGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool failing = false;
  bool stuck = false;  // a call was held up for good
  std::vector<std::vector<SlotRow>> calls;
  std::vector<std::thread::id> threads;

  void wait_calls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return calls.size() >= n; });
  }
  void set(bool hold, bool fail) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      held = hold;
      failing = fail;
    }
    changed.notify_all();
  }
  // The rows of each call, "slot state board acked/total".
  std::vector<std::vector<std::string>> seen() {
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::vector<std::string>> out;
    for (const std::vector<SlotRow>& rows : calls) {
      out.emplace_back();
      for (const SlotRow& r : rows) {
        out.back().push_back(r.slot + " " + r.state + " " + std::to_string(r.board) + " " +
                             std::to_string(r.frames_acked) + "/" + std::to_string(r.frames_total));
      }
    }
    return out;
  }
};

class GatedDatabase : public Database {
 public:
  explicit GatedDatabase(SlotGate& gate) : gate_(gate) {}
  Ready prepare(std::string&) override { return Ready::kYes; }
  bool insert(const std::vector<BoardRecord>&, std::string&) override { return true; }
  bool put_slots(const std::vector<SlotRow>& rows, std::string& error) override {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    gate_.calls.push_back(rows);
    gate_.threads.push_back(std::this_thread::get_id());
    gate_.changed.notify_all();
    // Held by the test's own thread: were this that thread, it would wait for itself.
    if (!gate_.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !gate_.held; })) {
      gate_.stuck = true;
    }
    error = "down";
    return !gate_.failing;
  }

 private:
  SlotGate& gate_;
};

TEST(SlotStates, TheWriterNeverHoldsUpItsCaller) {
  SlotGate gate;
  gate.held = true;
  {
    SlotStates states(std::make_unique<GatedDatabase>(gate), "line-2", {"/dev/a", "/dev/b"});
    EXPECT_EQ(states.index_of("/dev/b"), 1u);
    EXPECT_EQ(states.index_of("/dev/c"), SIZE_MAX);
    // The writer is stuck in the database with the first rows; the caller
    // goes on all the same (it would hang here otherwise).
    gate.wait_calls(1);
    states.flashing(0, 1, 67);
    states.progress(0, 5);
    states.progress(0, 9);
    states.progress(0, 9);
    states.ended(0, 1, "done", 67, 67);
    states.progress(0, 10);  // not flashing any more: nothing
    states.waiting(0);
    states.waiting(0);
    states.flashing(1, 2, 67);
    states.progress(1, 3);
    gate.set(false, false);
  }
  // Every change of state, each after the one before; the progress only as
  // its latest value; all of it from the writer's thread.
  EXPECT_EQ(gate.seen(), (std::vector<std::vector<std::string>>{
                             {"/dev/a waiting 0 0/0", "/dev/b waiting 0 0/0"},
                             {"/dev/a flashing 1 9/67", "/dev/b flashing 2 3/67"},
                             {"/dev/a done 1 67/67"},
                             {"/dev/a waiting 1 67/67"}}));
  EXPECT_FALSE(gate.stuck);
  for (const std::thread::id t : gate.threads) EXPECT_NE(t, std::this_thread::get_id());
  std::string last;
  for (const std::vector<SlotRow>& rows : gate.calls) {
    for (const SlotRow& r : rows) {
      EXPECT_EQ(r.station, "line-2");
      EXPECT_EQ(r.updated.size(), 24u) << r.updated;
      EXPECT_GE(r.updated, last);
      last = r.updated;
    }
  }
}

TEST(SlotStates, OnlyTheLatestStateWaitsForADatabaseThatIsDown) {
  SlotGate gate;
  gate.held = true;
  gate.failing = true;
  {
    SlotStates states(std::make_unique<GatedDatabase>(gate), "line-2", {"/dev/a"});
    gate.wait_calls(1);
    states.flashing(0, 1, 67);
    states.ended(0, 1, "bad-ack", 3, 67);
    states.waiting(0);
    states.flashing(0, 2, 67);
    states.progress(0, 4);
    // The first write fails; a while later the database answers again.
    gate.set(false, true);
    gate.wait_calls(2);
    gate.set(false, false);
    gate.wait_calls(3);
    states.ended(0, 2, "done", 67, 67);
  }
  EXPECT_EQ(gate.seen(), (std::vector<std::vector<std::string>>{{"/dev/a waiting 0 0/0"},
                                                                {"/dev/a flashing 2 4/67"},
                                                                {"/dev/a flashing 2 4/67"},
                                                                {"/dev/a done 2 67/67"}}));
}

TEST(SlotStates, TheEndGivesADatabaseThatIsDownOneMoreTry) {
  SlotGate gate;
  gate.failing = true;
  {
    SlotStates states(std::make_unique<GatedDatabase>(gate), "line-2", {"/dev/a"});
    gate.wait_calls(1);
    states.ended(0, 1, "done", 67, 67);
  }
  EXPECT_EQ(gate.seen(), (std::vector<std::vector<std::string>>{{"/dev/a waiting 0 0/0"},
                                                                {"/dev/a done 1 67/67"}}));
}

TEST(StoredText, AsTheDatabasesKeepIt) {
  EXPECT_EQ(stored_text("/dev/ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(stored_text(std::string("a\xff\0b\xc3\xa9", 6)),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xC3\xA9");
}
