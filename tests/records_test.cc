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
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "flasher/database.h"
#include "flasher/spool.h"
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
      {"2", Database::Ready::kNewer,
       "its schema version is 2, newer than this flasher's 1: use a "
       "newer flasher"},
      {"0", Database::Ready::kNewer, "its schema version '0' is not one this flasher knows (1)"},
      {"one", Database::Ready::kNewer,
       "its schema version 'one' is not one this flasher knows (1)"},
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
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* s = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.get());
    return rows;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* v = sqlite3_column_text(s, i);
      if (i > 0) row += '|';
      row += v != nullptr ? reinterpret_cast<const char*>(v) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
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
            std::vector<std::string>{"schema_version|1"});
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
                    " INSERT INTO meta VALUES ('schema_version', '2')\"");
  std::string error;
  bool password = false;
  std::unique_ptr<Database> db = database_for("sqlite:" + path, password, error);
  EXPECT_EQ(db->prepare(error), Database::Ready::kNewer);
  EXPECT_EQ(error, "its schema version is 2, newer than this flasher's 1: use a newer flasher");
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
