// The line's records on a PostgreSQL server that the test starts itself:
// several stations at once on one database, and a server that goes down in
// the middle of their runs and comes back. Every board's row is read back
// with psql, and is there exactly once. The slots' rows and the
// notifications of both tables, heard by a LISTEN client of the test's own.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "flasher/database.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/postgres_server.h"
#include "tests/e2e/records_e2e.h"

namespace {

using namespace e2e;
using namespace e2e::records;

// A client that listens on the flasher's channels, as a dashboard would.
class Listener {
 public:
  struct Note {
    std::string channel;
    nlohmann::ordered_json payload;
    std::string text;
  };

  explicit Listener(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    for (const char* sql : {"LISTEN flasher_slots", "LISTEN flasher_boards"}) {
      PGresult* r = PQexec(conn_, sql);
      ok_ = ok_ && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
  }
  ~Listener() { PQfinish(conn_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_ && PQstatus(conn_) == CONNECTION_OK; }

  // Takes notifications until `done` holds for those heard so far; false
  // after the time limit.
  bool hear_until(const std::function<bool(const std::vector<Note>&)>& done) {
    const auto until = Clock::now() + kLimit;
    while (!done(notes_)) {
      if (Clock::now() >= until) return false;
      pollfd p{PQsocket(conn_), POLLIN, 0};
      poll(&p, 1, 20);
      PQconsumeInput(conn_);
      while (PGnotify* n = PQnotifies(conn_)) {
        notes_.push_back(
            {n->relname, nlohmann::ordered_json::parse(n->extra, nullptr, false), n->extra});
        PQfreemem(n);
      }
    }
    return true;
  }
  const std::vector<Note>& notes() const { return notes_; }

 private:
  PGconn* conn_;
  bool ok_ = true;
  std::vector<Note> notes_;
};

size_t count_on(const std::vector<Listener::Note>& notes, const std::string& channel) {
  return std::count_if(notes.begin(), notes.end(),
                       [&](const Listener::Note& n) { return n.channel == channel; });
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  if (!j.is_object()) return keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// A slot's row as psql prints it, `updated` in the flasher's own text form.
constexpr char kSlotRows[] =
    "SELECT station, slot, state, board, frames_acked, frames_total, "
    "to_char(updated AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM slots "
    "ORDER BY station, slot";

std::string row_of(const nlohmann::ordered_json& j) {
  return j["station"].get<std::string>() + "|" + j["slot"].get<std::string>() + "|" +
         j["state"].get<std::string>() + "|" + std::to_string(j["board"].get<uint64_t>()) + "|" +
         std::to_string(j["frames_acked"].get<uint64_t>()) + "|" +
         std::to_string(j["frames_total"].get<uint64_t>()) + "|" + j["updated"].get<std::string>();
}

void expect_each_board_once(const PostgresServer& server, size_t boards) {
  EXPECT_EQ(server.psql("SELECT count(*), count(DISTINCT id) FROM boards"),
            std::vector<std::string>{std::to_string(boards) + "|" + std::to_string(boards)});
  EXPECT_EQ(
      server.psql("SELECT run_id, board FROM boards GROUP BY run_id, board HAVING count(*) > 1"),
      std::vector<std::string>{});
}

TEST(FlasherPostgres, StationsAtOnceShareOneDatabase) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::string> paths[2];
  for (int i = 0; i < 6; ++i) {
    devices.push_back(std::make_unique<Device>(i == 5 ? std::vector<std::string>{"--bad-ack", "2"}
                                                      : std::vector<std::string>{}));
    ASSERT_FALSE(devices.back()->path().empty());
    paths[i % 2].push_back(devices.back()->path());
  }
  // The second one's URL carries a password (the server trusts its local
  // users and does not ask for one).
  const std::string with_password =
      "postgresql://postgres:s3cret@/line?host=" + server.socket_dir();
  // Both create the schema, if it is missing, at the same moment.
  Child first(devices_argv(
      paths[0], {"--records=" + server.url(), "--station-name=A", "--spool=" + dir.file("spool")}));
  Child second(devices_argv(paths[1], {"--records=" + with_password, "--station-name=B",
                                       "--spool=" + dir.file("spool")}));
  const Outcome a = first.finish();
  EXPECT_TRUE(exited_with(a, 0)) << a.err;
  EXPECT_EQ(a.err.find("spool"), std::string::npos) << a.err;
  const Outcome b = second.finish();
  EXPECT_TRUE(exited_with(b, 3)) << b.err;
  EXPECT_EQ(lines_of(b.err).at(0),
            "warning: the password in --records is visible to other users of this machine; keep "
            "it in ~/.pgpass (or PGPASSFILE) or in a service file instead");
  EXPECT_EQ(b.err.find("s3cret"), std::string::npos) << b.err;
  EXPECT_EQ(b.err.find("spool"), std::string::npos) << b.err;

  expect_each_board_once(server, 6);
  EXPECT_EQ(server.psql("SELECT station, board, slot, frames_acked, result, "
                        "coalesce(exit_status::text, 'NULL'), coalesce(signal::text, 'NULL'), "
                        "last_diagnostic FROM boards ORDER BY station, board"),
            (std::vector<std::string>{
                "A|1|" + paths[0][0] + "|3|done|0|NULL|", "A|2|" + paths[0][1] + "|3|done|0|NULL|",
                "A|3|" + paths[0][2] + "|3|done|0|NULL|", "B|1|" + paths[1][0] + "|3|done|0|NULL|",
                "B|2|" + paths[1][1] + "|3|done|0|NULL|",
                "B|3|" + paths[1][2] + "|2|bad-ack|1|NULL|(bad ack)"}));
  EXPECT_EQ(server.psql("SELECT count(DISTINCT run_id), count(*) FILTER (WHERE finished >= "
                        "started AND finished - started < interval '1 minute' AND finished <= "
                        "now() AND seconds > 0 AND image_path = '" +
                        kThree + "' AND flasher_version = '1.5 28001e4') FROM boards"),
            std::vector<std::string>{"2|6"});
  EXPECT_EQ(server.psql("SELECT column_name || ' ' || data_type FROM information_schema.columns "
                        "WHERE table_name = 'boards' ORDER BY ordinal_position"),
            (std::vector<std::string>{"id text",
                                      "station text",
                                      "run_id text",
                                      "slot text",
                                      "adapter text",
                                      "board bigint",
                                      "image_path text",
                                      "image_sha256 text",
                                      "image_size bigint",
                                      "frames_total bigint",
                                      "frames_acked bigint",
                                      "resends bigint",
                                      "result text",
                                      "exit_status integer",
                                      "signal integer",
                                      "started timestamp with time zone",
                                      "finished timestamp with time zone",
                                      "seconds double precision",
                                      "last_diagnostic text",
                                      "flasher_version text"}));
  EXPECT_EQ(server.psql("SELECT key, value FROM meta"),
            std::vector<std::string>{"schema_version|2"});
  EXPECT_EQ(server.psql("SELECT column_name || ' ' || data_type FROM information_schema.columns "
                        "WHERE table_name = 'slots' ORDER BY ordinal_position"),
            (std::vector<std::string>{"station text", "slot text", "state text", "board bigint",
                                      "frames_acked bigint", "frames_total bigint",
                                      "updated timestamp with time zone"}));
  EXPECT_EQ(server.psql("SELECT station, slot, state, board FROM slots ORDER BY station, board"),
            (std::vector<std::string>{
                "A|" + paths[0][0] + "|done|1", "A|" + paths[0][1] + "|done|2",
                "A|" + paths[0][2] + "|done|3", "B|" + paths[1][0] + "|done|1",
                "B|" + paths[1][1] + "|done|2", "B|" + paths[1][2] + "|bad-ack|3"}));

  // A newer flasher's schema is refused before any device is touched.
  server.psql("UPDATE meta SET value = '3' WHERE key = 'schema_version'");
  Device untouched({});
  const Outcome refused = run(devices_argv(
      {untouched.path()}, {"--records=" + server.url(), "--spool=" + dir.file("spool")}));
  EXPECT_TRUE(exited_with(refused, 1)) << refused.err;
  EXPECT_EQ(refused.err, "cannot use the records in '" + server.url() +
                             "': its schema version is 3, newer than this flasher's 2: use a "
                             "newer flasher\n");
  EXPECT_EQ(files_in(dir.file("spool")), std::vector<std::string>{});
}

// Two stations go on flashing while the server is down; what they spooled
// is written when it answers again, or by the next run when it was still
// down at their end.
TEST(FlasherPostgres, AServerThatGoesDownAndComesBack) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  const std::string spool = dir.file("spool");
  const std::string name = server.url();
  Slot slots[2] = {Slot(dir.file("slot-a")), Slot(dir.file("slot-b"))};
  std::unique_ptr<Child> stations[2];
  for (int k = 0; k < 2; ++k) {
    stations[k] = std::make_unique<Child>(
        station_argv({dir.file(k == 0 ? "slot-a" : "slot-b")},
                     {"--count=4", "--records=" + name, "--station-name=" + std::to_string(k),
                      "--spool=" + spool}));
  }
  const auto flash_both = [&](size_t board) {
    for (int k = 0; k < 2; ++k) {
      if (!slots[k].flash(*stations[k], board)) return false;
    }
    return true;
  };
  ASSERT_TRUE(flash_both(1));
  EXPECT_EQ(server.psql("SELECT count(*) FROM boards"), std::vector<std::string>{"2"});
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(flash_both(2));
  ASSERT_TRUE(server.start()) << server.error();
  // The slots catch up with their latest state by themselves (board 2
  // taken away), while the stations wait for their next boards.
  const std::vector<std::string> caught_up = {"0|waiting|2|3", "1|waiting|2|3"};
  EXPECT_TRUE(wait_until([&] {
    return server.psql(
               "SELECT station, state, board, frames_acked FROM slots ORDER BY "
               "station") == caught_up;
  })) << testing::PrintToString(server.psql("SELECT * FROM slots"));
  ASSERT_TRUE(flash_both(3));
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(flash_both(4));
  for (int k = 0; k < 2; ++k) {
    const Outcome o = stations[k]->finish();
    EXPECT_TRUE(exited_with(o, 0)) << o.err;
    const std::vector<std::string> lines = record_lines(o.err, spool);
    ASSERT_EQ(lines.size(), 4u) << o.err;
    EXPECT_EQ(lines[0].rfind("cannot write records to '" + name + "': ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; spooling them in 'SPOOLFILE'")) << lines[0];
    EXPECT_EQ(lines[1], "'" + name + "' takes records again: 1 spooled record written");
    EXPECT_EQ(lines[2].rfind("cannot write records to '" + name + "': ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "1 record left in 'SPOOLFILE'; the next run with --records for '" + name +
                            "' writes it");
  }
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_EQ(server.psql("SELECT station, board FROM boards ORDER BY station, board"),
            (std::vector<std::string>{"0|1", "0|2", "0|3", "1|1", "1|2", "1|3"}));
  Device next({});
  const Outcome o = run(devices_argv(
      {next.path()}, {"--records=" + name, "--station-name=next", "--spool=" + spool}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(lines_of(o.err).at(0), "2 spooled records written to '" + name + "'");
  expect_each_board_once(server, 9);
  EXPECT_EQ(server.psql("SELECT station, count(*) FROM boards GROUP BY station ORDER BY station"),
            (std::vector<std::string>{"0|4", "1|4", "next|1"}));
  EXPECT_EQ(files_in(spool), std::vector<std::string>{});
}

// A station's every change of slot state and every board are announced as
// they are committed: a board's record before its slot's result word.
TEST(FlasherPostgres, ListenersHearOfEachSlotChangeAndEachBoard) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  // The schema first, so that the listener is there before the station's first row.
  Device first({});
  ASSERT_TRUE(exited_with(run(devices_argv({first.path()}, {"--records=" + server.url(),
                                                            "--spool=" + dir.file("spool")})),
                          0));
  Listener listener(server.url());
  ASSERT_TRUE(listener.ok());
  const std::string path = dir.file("slot");
  Slot slot(path);
  Child station(station_argv({path}, {"--count=2", "--records=" + server.url(), "--station-name=S",
                                      "--spool=" + dir.file("spool")}));
  ASSERT_TRUE(slot.flash(station, 1)) << station.finish().err;
  ASSERT_TRUE(slot.flash(station, 2)) << station.finish().err;
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  const auto done_2 = [](const Listener::Note& n) {
    return n.channel == "flasher_slots" && n.payload.value("state", "") == "done" &&
           n.payload.value("board", 0) == 2;
  };
  ASSERT_TRUE(listener.hear_until([&](const std::vector<Listener::Note>& notes) {
    return count_on(notes, "flasher_boards") == 2 &&
           std::any_of(notes.begin(), notes.end(), done_2);
  })) << testing::PrintToString(server.psql(kSlotRows));

  std::vector<std::string> states;  // each change of state, as "STATE BOARD"
  std::string last_slot;
  const std::vector<std::string> board_columns(kBoardColumns, kBoardColumns + kBoardColumnCount);
  const std::vector<std::string> board_ids = server.psql(
      "SELECT id FROM boards WHERE station = "
      "'S' ORDER BY board");
  std::vector<std::string> heard_ids;
  for (const Listener::Note& n : listener.notes()) {
    SCOPED_TRACE(n.text);
    ASSERT_FALSE(n.payload.is_discarded());
    if (n.channel == "flasher_boards") {
      EXPECT_EQ(keys_of(n.payload), board_columns);
      heard_ids.push_back(n.payload["id"]);
      // Its record is in before its slot says how it ended.
      EXPECT_EQ(states.back(), "flashing " + std::to_string(n.payload["board"].get<int>()));
      continue;
    }
    EXPECT_EQ(keys_of(n.payload),
              (std::vector<std::string>{"station", "slot", "state", "board", "frames_acked",
                                        "frames_total", "updated"}));
    EXPECT_EQ(n.payload["station"], "S");
    EXPECT_EQ(n.payload["slot"], path);
    const std::string state =
        n.payload["state"].get<std::string>() + " " + std::to_string(n.payload["board"].get<int>());
    if (states.empty() || states.back() != state) states.push_back(state);
    last_slot = row_of(n.payload);
  }
  EXPECT_EQ(heard_ids, board_ids);
  // The board is taken away after its line: the last state may not be in yet.
  if (states.back() == "waiting 2") states.pop_back();
  EXPECT_EQ(states, (std::vector<std::string>{"waiting 0", "flashing 1", "done 1", "waiting 1",
                                              "flashing 2", "done 2"}));
  // What a reader gets back by the key is what it was told last.
  ASSERT_TRUE(listener.hear_until([&](const std::vector<Listener::Note>&) {
    return server.psql(std::string(kSlotRows) + " LIMIT 1").at(0) == last_slot;
  })) << last_slot;
  // The board's payload is its record as the spool would keep it.
  const nlohmann::ordered_json& board_note =
      std::find_if(listener.notes().begin(), listener.notes().end(), [](const Listener::Note& n) {
        return n.channel == "flasher_boards";
      })->payload;
  EXPECT_EQ(server.psql("SELECT id, board, result, to_char(started AT TIME ZONE 'UTC', "
                        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), frames_acked FROM boards WHERE "
                        "station = 'S' AND board = 1"),
            std::vector<std::string>{board_note["id"].get<std::string>() + "|1|done|" +
                                     board_note["started"].get<std::string>() + "|3"});
}

// Payloads PostgreSQL takes however long the diagnostic, a row announced
// only when it was written, and one too long to announce written all the same.
TEST(FlasherPostgres, PayloadsFitTheServersLimit) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::string error;
  bool password = false;
  std::unique_ptr<Database> db = database_for(server.url(), password, error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(db->prepare(error), Database::Ready::kYes) << error;
  Listener listener(server.url());
  ASSERT_TRUE(listener.ok());
  BoardRecord r;
  r.id = "long-one";
  r.station = "S";
  r.result = "bad-ack";
  r.started = r.finished = "2026-12-25T03:14:15Z";
  r.last_diagnostic = std::string(20000, '\x1b');
  ASSERT_TRUE(db->insert({r}, error)) << error;
  ASSERT_TRUE(db->insert({r}, error)) << error;  // there already: not announced again
  SlotRow far;
  far.station = "S";
  far.slot = std::string(7950, 's');
  far.state = "waiting";
  far.updated = "2026-12-25T03:14:15.123Z";
  SlotRow near = far;
  near.slot = "/dev/ttyUSB0";
  ASSERT_TRUE(db->put_slots({far, near}, error)) << error;
  ASSERT_TRUE(listener.hear_until([](const std::vector<Listener::Note>& notes) {
    return count_on(notes, "flasher_slots") == 1;
  }));
  ASSERT_EQ(listener.notes().size(), 2u);
  const Listener::Note& board = listener.notes()[0];
  EXPECT_EQ(board.channel, "flasher_boards");
  EXPECT_LT(board.text.size(), kMaxPayload);
  EXPECT_EQ(board.payload["id"], "long-one");
  EXPECT_GT(board.payload["last_diagnostic"].get<std::string>().size(), 1000u);
  EXPECT_EQ(listener.notes()[1].payload["slot"], "/dev/ttyUSB0");
  EXPECT_EQ(server.psql("SELECT length(last_diagnostic) FROM boards"),
            std::vector<std::string>{"20000"});
  EXPECT_EQ(server.psql("SELECT length(slot) FROM slots ORDER BY 1"),
            (std::vector<std::string>{"12", "7950"}));
}

// A database of version 1 (no table `slots`) is upgraded in place, its rows kept.
TEST(FlasherPostgres, AVersion1DatabaseIsUpgradedInPlace) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.psql(
      "CREATE TABLE meta (key text PRIMARY KEY, value text NOT NULL);"
      "INSERT INTO meta VALUES ('schema_version', '1');"
      "CREATE TABLE boards (id text PRIMARY KEY, station text NOT NULL, run_id text NOT NULL,"
      " slot text NOT NULL, adapter text NOT NULL, board bigint NOT NULL, image_path text NOT"
      " NULL, image_sha256 text NOT NULL, image_size bigint NOT NULL, frames_total bigint NOT"
      " NULL, frames_acked bigint NOT NULL, resends bigint NOT NULL, result text NOT NULL,"
      " exit_status integer, signal integer, started timestamptz NOT NULL, finished timestamptz"
      " NOT NULL, seconds double precision NOT NULL, last_diagnostic text NOT NULL,"
      " flasher_version text NOT NULL);"
      "CREATE INDEX boards_finished ON boards (finished);"
      "INSERT INTO boards VALUES ('old', 'A', 'run-0', '/dev/ttyUSB0', '', 1, 'fw.hex', '', 1,"
      " 1, 1, 0, 'done', 0, NULL, '2026-12-24T03:14:15Z', '2026-12-24T03:14:16Z', 1.0, '',"
      " '1.4')");
  TempDir dir;
  Device device({});
  const Outcome o =
      run(devices_argv({device.path()}, {"--records=" + server.url(), "--station-name=B",
                                         "--spool=" + dir.file("spool")}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(server.psql("SELECT key, value FROM meta"),
            std::vector<std::string>{"schema_version|2"});
  EXPECT_EQ(server.psql("SELECT station, board, result FROM boards ORDER BY station"),
            (std::vector<std::string>{"A|1|done", "B|1|done"}));
  EXPECT_EQ(server.psql("SELECT station, slot, state, board FROM slots"),
            std::vector<std::string>{"B|" + device.path() + "|done|1"});
}

// A server that takes far too long to write the slots (here a trigger of
// the test's own sleeps on every `flashing` row, past the flasher's answer
// time) leaves the boards alone: their records go in as usual, none to the
// spool, and the slot's row catches up with its latest state once a write
// of it gets through. (That the flashing never waits for the slots is
// pinned by SlotStates' own test: a writer held up for good.)
TEST(FlasherPostgres, SlotsThatTheServerHoldsUpLeaveTheBoardsAlone) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  Device first({});  // the schema, before the trigger
  ASSERT_TRUE(exited_with(run(devices_argv({first.path()}, {"--records=" + server.url(),
                                                            "--spool=" + dir.file("spool")})),
                          0));
  server.psql(
      "CREATE FUNCTION slow_slots() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF new.state = "
      "'flashing' THEN PERFORM pg_sleep(30); END IF; RETURN new; END $$;"
      "CREATE TRIGGER slow_slots BEFORE INSERT OR UPDATE ON slots FOR EACH ROW EXECUTE FUNCTION "
      "slow_slots()");
  const std::string path = dir.file("slot");
  Slot slot(path);
  Child station(station_argv({path}, {"--count=3", "--records=" + server.url(), "--station-name=S",
                                      "--spool=" + dir.file("spool")}));
  for (size_t board = 1; board <= 3; ++board) {
    ASSERT_TRUE(slot.flash(station, board)) << station.finish().err;
  }
  const Outcome o = station.finish();
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  EXPECT_EQ(o.err.find("spool"), std::string::npos) << o.err;
  EXPECT_EQ(server.psql("SELECT board, result FROM boards WHERE station = 'S' ORDER BY board"),
            (std::vector<std::string>{"1|done", "2|done", "3|done"}));
  const std::vector<std::string> last = server.psql(
      "SELECT state, board FROM slots WHERE "
      "station = 'S'");
  EXPECT_TRUE(last == std::vector<std::string>{"done|3"} ||
              last == std::vector<std::string>{"waiting|3"})
      << testing::PrintToString(last);
}

// A device path that is not UTF-8 (bytes a PostgreSQL text refuses) is kept
// with U+FFFD in its place, the same in both tables: a slot's row and its
// boards' rows meet on it.
TEST(FlasherPostgres, ASlotWhosePathIsNotUtf8) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  Device device({});
  ASSERT_FALSE(device.path().empty());
  const std::string link = dir.file("board-\xff\xfe-1");
  std::filesystem::create_symlink(device.path(), link);
  const Outcome o = run(devices_argv({link}, {"--records=" + server.url(), "--station-name=C\xff",
                                              "--spool=" + dir.file("spool")}));
  EXPECT_TRUE(exited_with(o, 0)) << o.err;
  const std::string shown = "C\xEF\xBF\xBD|" + dir.file("board-\xEF\xBF\xBD\xEF\xBF\xBD-1");
  EXPECT_EQ(server.psql("SELECT station, slot, result FROM boards"),
            std::vector<std::string>{shown + "|done"});
  EXPECT_TRUE(wait_until([&] {
    return server.psql(
               "SELECT s.station, s.slot, s.state FROM slots s JOIN boards b USING "
               "(station, slot)") == std::vector<std::string>{shown + "|done"};
  })) << testing::PrintToString(server.psql("SELECT * FROM slots"));
}

}  // namespace
