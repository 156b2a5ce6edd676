// The events of /events as rows change: polled from an SQLite file that is
// written meanwhile, and from LISTEN on PostgreSQL, where the test sends
// the notifications a flasher sends (with payloads that are incomplete or
// not JSON at all: the rows are read back by their keys). A lost connection
// is made again, and what changed meanwhile comes too.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/dashboard_e2e.h"
#include "tests/e2e/postgres_server.h"

namespace {

using namespace e2e;
using namespace e2e::dashboard;

// A stream that is in place: the dashboard has taken the client once its
// head has come.
std::unique_ptr<EventStream> listening(const Dashboard& d) {
  auto s = std::make_unique<EventStream>(d, std::vector<std::string>{"-i"});
  EXPECT_TRUE(s->wait_for("text/event-stream")) << d.errors();
  EXPECT_TRUE(s->wait_for("\r\n\r\n"));
  return s;
}

const Board kFailed = {"f1",
                       "A",
                       "/dev/ttyUSB0",
                       "bad-ack",
                       4,
                       "2026-12-25T03:00:00Z",
                       "2026-12-25T03:00:09Z",
                       "NAK <b>x</b>",
                       3};

TEST(DashboardEvents, SqliteChangesArePolledFromTheFile) {
  TempDir dir;
  const std::string db = dir.file("records.db");
  sqlite_exec(db, schema(false) + upsert_slot("A", "/dev/ttyUSB0", "waiting", 3, 0, 0,
                                              "2026-12-25T02:59:00.000Z"));
  Dashboard d("sqlite:" + db);
  ASSERT_FALSE(d.url().empty()) << d.errors();
  auto stream = listening(d);
  sqlite_exec(db,
              upsert_slot("A", "/dev/ttyUSB0", "flashing", 4, 2, 3, "2026-12-25T03:00:01.250Z"));
  ASSERT_TRUE(stream->wait_for("\"state\":\"flashing\"")) << d.errors();
  // The board and its slot's result in one transaction, as the flasher
  // writes them.
  sqlite_exec(db,
              "BEGIN;" + insert_board(kFailed) +
                  upsert_slot("A", "/dev/ttyUSB0", "bad-ack", 4, 3, 3, "2026-12-25T03:00:09.000Z") +
                  "COMMIT;");
  ASSERT_TRUE(stream->wait_for("\"state\":\"bad-ack\"")) << d.errors();
  const std::vector<Json> slots = stream->events("slot");
  const Json flashing = {{"station", "A"},
                         {"slot", "/dev/ttyUSB0"},
                         {"state", "flashing"},
                         {"board", 4},
                         {"frames_acked", 2},
                         {"frames_total", 3},
                         {"updated", "2026-12-25T03:00:01.250Z"},
                         {"last_diagnostic", ""},
                         {"boards", 0}};
  Json failed = flashing;
  failed["state"] = "bad-ack";
  failed["frames_acked"] = 3;
  failed["updated"] = "2026-12-25T03:00:09.000Z";
  failed["last_diagnostic"] = "NAK <b>x</b>";
  failed["boards"] = 1;
  EXPECT_EQ(slots, (std::vector<Json>{flashing, failed}));
  // What the events say, /api/slots says too.
  EXPECT_EQ(d.get("/api/slots").json(), Json::array({failed}));
}

TEST(DashboardEvents, SqliteBoardEventsAreTheApiRows) {
  TempDir dir;
  const std::string db = dir.file("records.db");
  sqlite_exec(db, schema(false));
  Dashboard d("sqlite:" + db);
  ASSERT_FALSE(d.url().empty()) << d.errors();
  auto stream = listening(d);
  Board second = kFailed;
  second.id = "f2";
  second.result = "done";
  sqlite_exec(db, insert_board(kFailed) + insert_board(second));
  ASSERT_TRUE(stream->wait_for("\"id\":\"f2\"")) << d.errors();
  const std::vector<Json> boards = stream->events("board");
  const Json api = d.get("/api/boards").json();
  ASSERT_EQ(api.size(), 2u);
  // Oldest first on the stream, newest first in the API.
  EXPECT_EQ(boards, (std::vector<Json>{api[1], api[0]}));
}

// The notification a flasher sends, in its own transaction with the row.
std::string notify(const std::string& channel, const std::string& payload) {
  return "SELECT pg_notify('" + channel + "', " + sql_text(payload) + ");";
}

TEST(DashboardEvents, PostgresNotificationsAreReadBackByTheirKeys) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.psql(schema(true) +
              upsert_slot("A", "/dev/ttyUSB0", "waiting", 3, 0, 0, "2026-12-25T02:59:00Z"));
  Dashboard d(server.url());
  ASSERT_FALSE(d.url().empty()) << d.errors();
  auto stream = listening(d);
  // Neither a payload that is not JSON nor one for a slot that is not
  // there makes an event.
  server.psql(notify("flasher_slots", "not json") +
              notify("flasher_slots", R"({"station":"Z","slot":"nowhere"})") +
              notify("flasher_boards", R"({"id":"missing"})"));
  // The payload's state is not the row's: the row is what counts.
  server.psql("BEGIN;" +
              upsert_slot("A", "/dev/ttyUSB0", "flashing", 4, 1, 3, "2026-12-25T03:00:01.5Z") +
              notify("flasher_slots", R"({"station":"A","slot":"/dev/ttyUSB0","state":"bogus"})") +
              "COMMIT;");
  ASSERT_TRUE(stream->wait_for("\"state\":\"flashing\"")) << d.errors();
  server.psql("BEGIN;" + insert_board(kFailed) + notify("flasher_boards", R"({"id":"f1"})") +
              "COMMIT;");
  ASSERT_TRUE(stream->wait_for("\"id\":\"f1\"")) << d.errors();
  // The new board changes its slot's count.
  ASSERT_TRUE(stream->wait_for("\"boards\":1")) << d.errors();
  const Json api_board = d.get("/api/boards").json().at(0);
  const Json api_slot = d.get("/api/slots").json().at(0);
  EXPECT_EQ(api_slot.value("updated", ""), "2026-12-25T03:00:01.500Z");
  EXPECT_EQ(stream->events("board"), std::vector<Json>{api_board});

  // The listening session ends (as when the server restarts): it is made
  // again, and a change that came meanwhile without a notification comes
  // from the comparison that follows; so does a board recorded meanwhile.
  stream = listening(d);
  Board meanwhile = kFailed;
  meanwhile.id = "f2";
  meanwhile.started = "2026-12-25T03:00:11Z";
  meanwhile.finished = "2026-12-25T03:00:19Z";
  server.psql(upsert_slot("A", "/dev/ttyUSB0", "done", 5, 3, 3, "2026-12-25T03:00:20Z") +
              insert_board(meanwhile));
  server.psql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
      "'flasher-dashboard'");
  ASSERT_TRUE(stream->wait_for("\"state\":\"done\"")) << d.errors();
  ASSERT_TRUE(stream->wait_for("\"id\":\"f2\"")) << d.errors();
  EXPECT_EQ(stream->events("board"), std::vector<Json>{d.get("/api/boards").json().at(0)});
  stream = listening(d);  // events() ended the last one
  // And the API's kept sessions are made again too.
  const Answer after = d.get("/api/slots");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json().at(0).value("state", ""), "done");

  ASSERT_TRUE(server.stop());
  const Answer down = d.get("/api/slots");
  EXPECT_EQ(down.status, 503) << down.body;
  ASSERT_TRUE(server.start()) << server.error();
  // Events come again once the server is back.
  for (const auto until = Clock::now() + kLimit; Clock::now() < until;) {
    server.psql("BEGIN;" +
                upsert_slot("A", "/dev/ttyUSB0", "flashing", 6, 0, 3, "2026-12-25T03:01:00Z") +
                notify("flasher_slots", R"({"station":"A","slot":"/dev/ttyUSB0"})") + "COMMIT;");
    if (stream->wait_for("\"board\":6", 1s)) break;
  }
  EXPECT_TRUE(stream->wait_for("\"board\":6", 0s)) << d.errors();
  EXPECT_NE(d.errors().find("trying again"), std::string::npos) << d.errors();
}

TEST(DashboardEvents, ClientsOnEventsAreBounded) {
  TempDir dir;
  sqlite_exec(dir.file("records.db"), schema(false));
  Dashboard d("sqlite:" + dir.file("records.db"));
  ASSERT_FALSE(d.url().empty()) << d.errors();
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 32; ++i) streams.push_back(listening(d));
  const Answer refused = d.get("/events");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("content-type"), "application/json");
  // The API is still served.
  EXPECT_EQ(d.get("/api/slots").status, 200);
  // A client that leaves makes room (its write fails at the next keep-alive
  // at the latest; an event makes it fail sooner).
  streams.pop_back();
  bool room = false;
  for (const auto until = Clock::now() + 30s; !room && Clock::now() < until;) {
    sqlite_exec(dir.file("records.db"),
                upsert_slot("A", "s", "waiting", 0, 0, 0, utc_text(time(nullptr))));
    std::this_thread::sleep_for(600ms);
    auto next = std::make_unique<EventStream>(d, std::vector<std::string>{"-i"});
    room = next->wait_for("text/event-stream", 5s);
    if (room) streams.push_back(std::move(next));
  }
  EXPECT_TRUE(room);
}

}  // namespace
