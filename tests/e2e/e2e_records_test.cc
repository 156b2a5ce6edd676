// The line's records in SQLite: the built flasher against bootsim devices
// and boards on the test's own ptys, with every row read back by the
// sqlite3 command. The database that cannot take a record (locked past the
// busy time-out, a full or read-only file system) sends it to the spool, and
// it is written once the database answers again or at the next start: every
// board's row is there exactly once.

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"
#include "tests/e2e/records_e2e.h"
#include "tests/support/sqlite_rows.h"

namespace {

using namespace e2e;
using namespace e2e::records;
namespace fs = std::filesystem;

// The rows the sqlite3 command prints for `sql`, columns between '|'.
std::vector<std::string> sqlite(const std::string& db, const std::string& sql) {
  const test::Bytes out = test::run_capture("sqlite3 -batch " + quoted(db) + " " + quoted(sql));
  return lines_of(std::string(out.begin(), out.end()));
}

std::string file_sha256(const std::string& path) {
  const std::string bytes = read_text(path);
  const Digest d = sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return test::hex_of(d.data(), d.size());
}

bool uuid_form(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// Every board once: as many rows as boards, each id once, the board numbers
// of each run 1..n.
void expect_each_board_once(const std::string& db, size_t boards) {
  EXPECT_EQ(sqlite(db, "SELECT count(*), count(DISTINCT id) FROM boards"),
            std::vector<std::string>{std::to_string(boards) + "|" + std::to_string(boards)});
  EXPECT_EQ(
      sqlite(db, "SELECT run_id, board FROM boards GROUP BY run_id, board HAVING count(*) > 1"),
      std::vector<std::string>{});
}

std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(FlasherRecords, EveryDeviceOfARunIsARow) {
  Device a({}), b({}), c({"--bad-ack", "1"});
  ASSERT_FALSE(a.path().empty() || b.path().empty() || c.path().empty());
  TempDir dir;
  const std::string db = dir.file("line.db");
  const Outcome o = run(devices_argv({a.path(), b.path(), c.path()},
                                     {"--records=sqlite:" + db, "--station-name", "line 7's first",
                                      "--spool", dir.file("spool")}));
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  // The summary as without records, and nothing more.
  const std::vector<std::string> lines = test::timeless_lines(o.err);
  ASSERT_GE(lines.size(), 4u) << o.err;
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{a.path() + ": done 3/3 frames, 0 resends, T",
                                      b.path() + ": done 3/3 frames, 0 resends, T",
                                      c.path() + ": bad-ack 1/3 frames, 0 resends, T: (bad ack)",
                                      "3 devices: 2 done, 1 failed, T"}));
  EXPECT_EQ(o.err.find("records"), std::string::npos) << o.err;
  const std::string size = std::to_string(fs::file_size(kThree));
  EXPECT_EQ(sqlite(db,
                   "SELECT board, slot, station, adapter, image_path, image_sha256, "
                   "image_size, frames_total, frames_acked, resends, result, "
                   "ifnull(exit_status, 'NULL'), ifnull(signal, 'NULL'), last_diagnostic, "
                   "flasher_version FROM boards ORDER BY board"),
            (std::vector<std::string>{
                "1|" + a.path() + "|line 7's first||" + kThree + "|" + file_sha256(kThree) + "|" +
                    size + "|3|3|0|done|0|NULL||1.5 28001e4",
                "2|" + b.path() + "|line 7's first||" + kThree + "|" + file_sha256(kThree) + "|" +
                    size + "|3|3|0|done|0|NULL||1.5 28001e4",
                "3|" + c.path() + "|line 7's first||" + kThree + "|" + file_sha256(kThree) + "|" +
                    size + "|3|1|0|bad-ack|1|NULL|(bad ack)|1.5 28001e4"}));
  // One run, a fresh id per board; times in UTC, in order, and the seconds
  // as the device took them.
  const std::vector<std::string> runs = sqlite(db, "SELECT DISTINCT run_id FROM boards");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(uuid_form(runs[0])) << runs[0];
  for (const std::string& id : sqlite(db, "SELECT id FROM boards")) {
    EXPECT_TRUE(uuid_form(id)) << id;
    EXPECT_NE(id, runs[0]);
  }
  EXPECT_EQ(sqlite(db, "SELECT count(DISTINCT id) FROM boards"), std::vector<std::string>{"3"});
  const std::string utc =
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z'";
  const std::string utc_ms =
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]"
      "Z'";
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM boards WHERE started GLOB " + utc +
                           " AND finished GLOB " + utc +
                           " AND started <= finished AND julianday(finished) - julianday(started)"
                           " < 1.0 / 1440 AND typeof(seconds) = 'real' AND seconds > 0 AND "
                           "seconds < 20"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(sqlite(db, "SELECT key, value FROM meta"),
            std::vector<std::string>{"schema_version|2"});
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Each device's slot ends with its board's result.
  EXPECT_EQ(sqlite(db,
                   "SELECT station, slot, state, board, frames_acked, frames_total FROM slots "
                   "ORDER BY board"),
            (std::vector<std::string>{"line 7's first|" + a.path() + "|done|1|3|3",
                                      "line 7's first|" + b.path() + "|done|2|3|3",
                                      "line 7's first|" + c.path() + "|bad-ack|3|1|3"}));
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM slots WHERE updated GLOB " + utc_ms),
            std::vector<std::string>{"3"});
  // Nothing waited: the spool has no file left.
  EXPECT_EQ(files_in(dir.file("spool")), std::vector<std::string>{});
}

// One device with --records runs as several do (prefixed output, summary),
// as with --report.
TEST(FlasherRecords, OneDeviceRunsThroughTheFleet) {
  Device a({});
  ASSERT_FALSE(a.path().empty());
  TempDir dir;
  const std::string db = dir.file("line.db");
  const Outcome o =
      run(devices_argv({a.path()}, {"--records", "sqlite:" + db, "--spool", dir.file("spool")}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(test::timeless_lines(o.err),
            (std::vector<std::string>{a.path() + ": done 3/3 frames, 0 resends, T",
                                      "1 device: 1 done, 0 failed, T"}));
  EXPECT_NE(o.out.find(a.path() + ": (waiting for \"Bldr |\")"), std::string::npos) << o.out;
  EXPECT_EQ(sqlite(db, "SELECT board, slot, station, result FROM boards"),
            std::vector<std::string>{"1|" + a.path() + "|" + host_name() + "|done"});
}

// Two stations at once on one file: each its own run, every board once.
TEST(FlasherRecords, TwoStationsShareOneFile) {
  TempDir dir;
  const std::string db = dir.file("line.db");
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::string> paths[2];
  for (int i = 0; i < 8; ++i) {
    devices.push_back(std::make_unique<Device>(std::vector<std::string>{}));
    ASSERT_FALSE(devices.back()->path().empty());
    paths[i % 2].push_back(devices.back()->path());
  }
  Child first(devices_argv(
      paths[0], {"--records=sqlite:" + db, "--station-name=A", "--spool=" + dir.file("spool")}));
  Child second(devices_argv(
      paths[1], {"--records=sqlite:" + db, "--station-name=B", "--spool=" + dir.file("spool")}));
  for (Child* c : {&first, &second}) {
    const Outcome o = c->finish();
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.err.find("spool"), std::string::npos) << o.err;
  }
  expect_each_board_once(db, 8);
  EXPECT_EQ(sqlite(db,
                   "SELECT station, count(*), count(DISTINCT run_id), min(board), max(board) "
                   "FROM boards GROUP BY station ORDER BY station"),
            (std::vector<std::string>{"A|4|1|1|4", "B|4|1|1|4"}));
  std::set<std::string> slots;
  for (const std::string& s : sqlite(db, "SELECT station || ' ' || slot FROM boards")) {
    slots.insert(s);
  }
  std::set<std::string> want;
  for (int k = 0; k < 2; ++k) {
    for (const std::string& p : paths[k]) want.insert(std::string(k == 0 ? "A " : "B ") + p);
  }
  EXPECT_EQ(slots, want);
  EXPECT_EQ(files_in(dir.file("spool")), std::vector<std::string>{});
}

// Refused before any board is touched, status 1.
TEST(FlasherRecords, RefusedAtTheStart) {
  TempDir dir;
  const std::string newer = dir.file("newer.db");
  sqlite(newer,
         "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); "
         "INSERT INTO meta VALUES ('schema_version', '3')");
  test::write_file(dir.file("file"), std::string("x"));
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  const Case cases[] = {
      {{"--records=sqlite:" + newer, "--spool=" + dir.file("spool")},
       "cannot use the records in 'sqlite:" + newer +
           "': its schema version is 3, newer than this flasher's 2: use a newer flasher\n"},
      {{"--records=mysql://db/line"},
       "--records wants sqlite:FILE or postgresql://..., not 'mysql://db/line'\n"},
      {{"--records=sqlite:"}, "--records wants sqlite:FILE, a file that keeps the records\n"},
      {{"--records="}, "--records wants a URL\n"},
      {{"--records=sqlite:x.db", "--station-name="}, "--station-name wants a name\n"},
      {{"--records=sqlite:x.db", "--spool="}, "--spool wants a directory\n"},
      {{"--spool=" + dir.path()}, "--spool works only with --records\n"},
      {{"--station-name=A", "--report=" + dir.file("r.json")},
       "--station-name works only with --records\n"},
      {{"--records=sqlite:" + dir.file("line.db"), "--spool=" + dir.file("file/spool")},
       "cannot spool records in '" + dir.file("file/spool") + "': Not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    HeldLine board(HeldLine::Mode::kFlash);
    const Outcome o = run(devices_argv({board.path()}, c.options));
    EXPECT_TRUE(exited_with(o, 1)) << o.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(board.configured());
  }
  EXPECT_EQ(sqlite(newer, "SELECT name FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"meta"});
  EXPECT_FALSE(fs::exists(dir.file("line.db")));
}

// The test's own connection, holding the file's write lock while it
// lives: another writer waits the busy time-out, then gives up.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    EXPECT_EQ(sqlite3_exec(db_.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_.get());
  }
  ~WriteLock() { sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr); }

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

TEST(FlasherRecords, ALockedFileSendsRecordsToTheSpoolUntilItIsFree) {
  TempDir dir;
  const std::string db = dir.file("line.db");
  const std::string spool = dir.file("spool");
  const std::string name = "sqlite:" + db;
  Slot slot(dir.file("slot"));
  Child station(
      station_argv({dir.file("slot")}, {"--count=4", "--records=" + name, "--spool=" + spool}));
  ASSERT_TRUE(slot.flash(station, 1)) << station.finish().err;
  {
    WriteLock lock(db);
    ASSERT_TRUE(slot.flash(station, 2)) << station.finish().err;
    // The line came after the record was safe: it is in the spool now.
    std::vector<std::string> spooled = files_in(spool);
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_NE(read_text(spool + "/" + spooled[0]).find("\"board\":2,"), std::string::npos);
  }
  ASSERT_TRUE(slot.flash(station, 3)) << station.finish().err;
  {
    // The last board, and the run's end, while it is locked again.
    WriteLock lock(db);
    ASSERT_TRUE(slot.flash(station, 4)) << station.finish().err;
    const Outcome o = station.finish();
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    EXPECT_EQ(record_lines(o.err, spool),
              (std::vector<std::string>{
                  "cannot write records to '" + name +
                      "': database is locked; spooling them in "
                      "'SPOOLFILE'",
                  "'" + name + "' takes records again: 1 spooled record written",
                  "cannot write records to '" + name +
                      "': database is locked; spooling them in "
                      "'SPOOLFILE'",
                  "1 record left in 'SPOOLFILE'; the next run with --records for '" + name +
                      "' writes it"}))
        << o.err;
  }
  EXPECT_EQ(sqlite(db, "SELECT board FROM boards ORDER BY board"),
            (std::vector<std::string>{"1", "2", "3"}));
  // The next run writes what this one left, then its own.
  Device next({});
  const Outcome o = run(devices_argv({next.path()}, {"--records=" + name, "--spool=" + spool}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(lines_of(o.err).at(0), "1 spooled record written to '" + name + "'");
  expect_each_board_once(db, 5);
  EXPECT_EQ(sqlite(db, "SELECT count(DISTINCT run_id) FROM boards"), std::vector<std::string>{"2"});
  EXPECT_EQ(files_in(spool), std::vector<std::string>{});
}

// A station's slot while its board is flashed: waiting, flashing with its
// progress, then the result word, which comes only once the board's record
// is there. A trigger of the test's own keeps every row as committed, with
// the number of board rows in the same transaction.
TEST(FlasherRecords, ASlotsRowFollowsItsBoard) {
  TempDir dir;
  const std::string db = dir.file("line.db");
  // Paced, so that the progress is seen: three frames at 9600 baud take about 3 s.
  Device board({"--baud", "9600"});
  ASSERT_FALSE(board.path().empty());
  const std::string slot = dir.file("slot");
  Child station(station_argv({slot}, {"--count=1", "--records=sqlite:" + db, "--station-name=S",
                                      "--spool=" + dir.file("spool")}));
  const std::string at = "S|" + slot + "|";
  ASSERT_TRUE(wait_until([&] { return test::sqlite_rows(db, "SELECT * FROM slots").size() == 1; }))
      << station.finish().err;
  EXPECT_EQ(test::sqlite_rows(
                db, "SELECT station, slot, state, board, frames_acked, frames_total FROM slots"),
            std::vector<std::string>{at + "waiting|0|0|0"});
  sqlite(db,
         "CREATE TABLE seen (row TEXT NOT NULL);"
         "CREATE TRIGGER slot_seen AFTER UPDATE ON slots BEGIN INSERT INTO seen VALUES "
         "(new.station || '|' || new.slot || '|' || new.state || '|' || new.board || '|' || "
         "new.frames_acked || '|' || new.frames_total || '|' || (SELECT count(*) FROM boards)); "
         "END");
  fs::create_symlink(board.path(), slot);
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  std::vector<std::string> seen = sqlite(db, "SELECT row FROM seen ORDER BY rowid");
  // bootsim ends once flashed, and its pty goes: the board has been taken.
  if (!seen.empty() && seen.back() == at + "waiting|1|3|3|1") seen.pop_back();
  ASSERT_GE(seen.size(), 3u) << testing::PrintToString(seen);
  EXPECT_EQ(seen.front(), at + "flashing|1|0|3|0");
  EXPECT_EQ(seen.back(), at + "done|1|3|3|1");
  // Between them only the progress, rising (the record may be in before
  // the last of it).
  size_t last = 0;
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    SCOPED_TRACE(seen[i]);
    ASSERT_EQ(seen[i].rfind(at + "flashing|1|", 0), 0u);
    const size_t acked = std::stoul(seen[i].substr(at.size() + 11));
    EXPECT_GT(acked, last);
    EXPECT_LE(acked, 3u);
    last = acked;
  }
  EXPECT_GT(seen.size(), 3u) << "no progress seen: " << testing::PrintToString(seen);
  EXPECT_EQ(
      test::sqlite_rows(db,
                        "SELECT count(*) FROM slots WHERE updated GLOB "
                        "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9]"
                        "[0-9].[0-9][0-9][0-9]Z'"),
      std::vector<std::string>{"1"});
}

// While the file is locked the slots' rows wait, the station flashing on;
// once it is free they catch up by themselves, without waiting for the
// next board's record.
TEST(FlasherRecords, ASlotsRowCatchesUpOnceTheFileIsFree) {
  TempDir dir;
  const std::string db = dir.file("line.db");
  const std::string spool = dir.file("spool");
  Slot slot(dir.file("slot"));
  Child station(station_argv({dir.file("slot")},
                             {"--count=3", "--records=sqlite:" + db, "--spool=" + spool}));
  const auto row = [&] {
    return test::sqlite_rows(db, "SELECT state, board, frames_acked FROM slots");
  };
  ASSERT_TRUE(slot.flash(station, 1)) << station.finish().err;
  // The board was taken away.
  ASSERT_TRUE(wait_until([&] { return row() == std::vector<std::string>{"waiting|1|3"}; }))
      << testing::PrintToString(row());
  {
    WriteLock lock(db);
    ASSERT_TRUE(slot.flash(station, 2)) << station.finish().err;
    EXPECT_EQ(row(), std::vector<std::string>{"waiting|1|3"});
  }
  ASSERT_TRUE(wait_until([&] { return row() == std::vector<std::string>{"waiting|2|3"}; }))
      << testing::PrintToString(row());
  // Board 2's record still waits in the spool for the next one's.
  EXPECT_EQ(sqlite(db, "SELECT board FROM boards"), std::vector<std::string>{"1"});
  ASSERT_TRUE(slot.flash(station, 3)) << station.finish().err;
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  expect_each_board_once(db, 3);
  // Taken away just before the end, or not yet.
  const std::vector<std::string> last = row();
  EXPECT_TRUE(last == std::vector<std::string>{"done|3|3"} ||
              last == std::vector<std::string>{"waiting|3|3"})
      << testing::PrintToString(last);
}

// A small file system of the test's own, in a mount namespace of its own
// (so that nothing outside sees it); not to be had without the privilege.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& at) : at_(at) {
    fs::create_directories(at);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("flasher-test", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
      error_ = strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool read_only(bool ro) {
    return mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), "size=1m") == 0;
  }
  // Fills what is left with a file of its own.
  void fill() {
    std::ofstream filler(at_ + "/filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  void unfill() { fs::remove(at_ + "/filler"); }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FlasherRecords, AFullOrReadOnlyDiskSendsRecordsToTheSpool) {
  TempDir dir;
  SmallDisk disk(dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.error();
  const std::string db = dir.file("disk/line.db");
  const std::string spool = dir.file("spool");
  const std::string name = "sqlite:" + db;

  // Full from the start: the station spools, and writes it all once there
  // is room again.
  disk.fill();
  Slot slot(dir.file("slot"));
  Child station(
      station_argv({dir.file("slot")}, {"--count=2", "--records=" + name, "--spool=" + spool}));
  ASSERT_TRUE(slot.flash(station, 1)) << station.finish().err;
  disk.unfill();
  ASSERT_TRUE(slot.flash(station, 2)) << station.finish().err;
  Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  const std::vector<std::string> lines = record_lines(o.err, spool);
  ASSERT_EQ(lines.size(), 2u) << o.err;
  EXPECT_EQ(lines[0].rfind("cannot write records to '" + name + "': ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "'" + name + "' takes records again: 1 spooled record written");
  expect_each_board_once(db, 2);

  // Read-only for a whole run: what it spooled goes in at the next start.
  ASSERT_TRUE(disk.read_only(true)) << strerror(errno);
  Device a({}), b({});
  o = run(devices_argv({a.path(), b.path()}, {"--records=" + name, "--spool=" + spool}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_NE(o.err.find("2 records left in '" + spool + "/"), std::string::npos) << o.err;
  ASSERT_TRUE(disk.read_only(false)) << strerror(errno);
  Device c({});
  o = run(devices_argv({c.path()}, {"--records=" + name, "--spool=" + spool}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(lines_of(o.err).at(0), "2 spooled records written to '" + name + "'");
  expect_each_board_once(db, 5);
  EXPECT_EQ(sqlite(db, "SELECT count(DISTINCT run_id) FROM boards"), std::vector<std::string>{"3"});
  EXPECT_EQ(files_in(spool), std::vector<std::string>{});
}

// The adapter column: udev's USB identity of the tty (here an FTDI adapter
// of umockdev's testbed, which never shows a prompt: the run is ended).
TEST(FlasherRecords, TheAdapterIsTheTtysUsbDevice) {
  TempDir dir;
  const std::string db = dir.file("line.db");
  // The preload library comes before a sanitizer's runtime, which then
  // refuses to start unless told that this is fine.
  const char* old = getenv("ASAN_OPTIONS");
  test::EnvAs asan("ASAN_OPTIONS",
                   (std::string(old != nullptr ? old : "") +
                    (old != nullptr && *old != '\0' ? ":" : "") + "verify_asan_link_order=0")
                       .c_str());
  Child testbed({"/usr/bin/umockdev-run", "-d",
                 std::string(FIXTURES_DIR) + "/umockdev/ftdi.umockdev", "--", FLASHER_BIN,
                 "--input=" + kThree, "--device=/dev/ttyUSB10", "--records=sqlite:" + db,
                 "--spool=" + dir.file("spool")});
  // The flasher is the testbed's child; once it has started its device's
  // child, a signal ends the run the usual way.
  const auto first_child = [](pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    children >> child;
    return child;
  };
  pid_t flasher = 0;
  ASSERT_TRUE(wait_until([&] {
    flasher = first_child(testbed.pid());
    return flasher > 0 && first_child(flasher) > 0;
  })) << testbed.finish().err;
  kill(flasher, SIGTERM);
  const Outcome o = testbed.finish();
  EXPECT_TRUE(exited_with(o, 3)) << o.err;
  EXPECT_EQ(sqlite(db, "SELECT slot, adapter, result FROM boards"),
            std::vector<std::string>{"/dev/ttyUSB10|0403:6001:A50285BI|interrupted"});
}

// libsqlite3 and libpq are loaded when --records needs one of them, not at
// every start: a run without records maps neither.
TEST(FlasherRecords, TheDatabaseLibrariesComeOnlyWithRecords) {
  const auto mapped = [](pid_t pid) {
    const std::string maps = read_text("/proc/" + std::to_string(pid) + "/maps");
    return std::pair{maps.find("libsqlite3.so") != std::string::npos,
                     maps.find("libpq.so") != std::string::npos};
  };
  TempDir dir;
  for (const bool records : {false, true}) {
    SCOPED_TRACE(records ? "with --records" : "without");
    HeldLine line(HeldLine::Mode::kHold);
    std::vector<std::string> options;
    if (records) options = {"--records=sqlite:" + dir.file("line.db"), "--spool=" + dir.file("s")};
    Child flasher(devices_argv({line.path()}, options));
    ASSERT_TRUE(wait_until([&] { return line.configured(); }));
    // The line may be raw before the flasher has come that far: with records,
    // wait for the library itself.
    if (records) wait_until([&] { return mapped(flasher.pid()).first; });
    EXPECT_EQ(mapped(flasher.pid()), std::pair(records, false));
    flasher.signal(SIGTERM);
    flasher.finish();
  }
}

}  // namespace
