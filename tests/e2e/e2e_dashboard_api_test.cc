// flasher-dashboard's JSON API, asked with curl, over the same rows seeded
// into SQLite and into a PostgreSQL server of the test's own (there under a
// role that may only SELECT): every endpoint, its filters, the errors, the
// headers and the refusals; and the events of /events when rows change.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/e2e/dashboard_e2e.h"
#include "tests/e2e/postgres_server.h"

namespace {

using namespace e2e;
using namespace e2e::dashboard;

// The start of the current hour, and times relative to it.
struct Hours {
  int64_t base;
  // Rounds down to the hour in Unix seconds: for now = 7384, 7384 % 3600 is 184, so base is 7200.
  explicit Hours(int64_t now) : base(now - now % 3600) {}
  // Negative offsets reach back into earlier hours: -7200 + 600 is ten minutes into the hour that
  // began two hours before base.
  std::string at(int64_t seconds) const { return utc_text(base + seconds); }
};

// Two stations: A with two slots (one flashing, one whose last board
// failed with hostile text), B with one slot waiting and a board from an
// hour ago; a board from two hours ago.
std::vector<Board> seed_boards(const Hours& h) {
  // check_endpoints picks boards out of this list by position, so adding or moving a row means
  // revising its expectations. The start times are chosen so that newest first reads b2, b3, b4,
  // b1, which differs from the order of insertion.
  return {
      {"b1", "A", "/dev/ttyUSB1", "done", 1, h.at(-7200 + 600), h.at(-7200 + 660), "ok", 0},
      {"b2", "A", "/dev/ttyUSB1", "bad-ack", 2, h.at(20), h.at(50),
       "<script>alert(1)</script>\x1b[31m\"quoted\"", 3},
      {"b3", "A", "/dev/ttyUSB0", "done", 1, h.at(10), h.at(40), "", 0},
      {"b4", "B", "/dev/ttyACM0", "timed-out", 1, h.at(-3600 + 300), h.at(-3600 + 330), "quiet",
       std::nullopt},
  };
}

// The slot rows are given neither a diagnostic nor a count of boards; the answers expected for
// /api/slots take those from the boards rows. The update times are fixed texts because they are
// compared verbatim and never against the clock.
std::string seed_sql(bool pg, const Hours& h) {
  std::string sql = schema(pg);
  for (const Board& b : seed_boards(h)) sql += insert_board(b);
  sql += upsert_slot("A", "/dev/ttyUSB0", "flashing", 2, 1, 3, "2026-12-25T03:14:15.123Z");
  sql += upsert_slot("A", "/dev/ttyUSB1", "bad-ack", 2, 3, 3, "2026-12-25T03:14:16.000Z");
  sql += upsert_slot("B", "/dev/ttyACM0", "waiting", 0, 0, 0, "2026-12-25T03:14:17.500Z");
  return sql;
}

// The values that do not come from `b` (run id, adapter, image, frames, seconds and so on) have to
// agree with what insert_board stores for each board. A board without an exit status, such as b4,
// must appear as JSON null, not as 0.
Json board_json(const Board& b) {
  return {{"id", b.id},
          {"station", b.station},
          {"run_id", "run-1"},
          {"slot", b.slot},
          {"adapter", "0403:6001:A1"},
          {"board", b.board},
          {"image_path", "fw.hex"},
          {"image_sha256", "ab12"},
          {"image_size", 2048},
          {"frames_total", 3},
          {"frames_acked", 3},
          {"resends", 1},
          {"result", b.result},
          {"exit_status", b.exit_status ? Json(*b.exit_status) : Json(nullptr)},
          {"signal", nullptr},
          {"started", b.started},
          {"finished", b.finished},
          {"seconds", 1.5},
          {"last_diagnostic", b.diagnostic},
          {"flasher_version", "1.5.0"}};
}

// `diagnostic` and `boards` describe the boards seen in that slot, while the other values mirror
// its upsert_slot call in seed_sql.
Json slot_json(const std::string& station, const std::string& slot, const std::string& state,
               int64_t board, int64_t acked, int64_t total, const std::string& updated,
               const std::string& diagnostic, int64_t boards) {
  return {{"station", station},    {"slot", slot},
          {"state", state},        {"board", board},
          {"frames_acked", acked}, {"frames_total", total},
          {"updated", updated},    {"last_diagnostic", diagnostic},
          {"boards", boards}};
}

// The ids of a /api/boards answer, in order.
std::vector<std::string> ids(const Answer& a) {
  std::vector<std::string> found;
  const Json j = a.json();
  // Some cases expect no ids at all, and an error object would yield an empty list too. This check
  // is what tells "no rows" from a refused or failed request.
  EXPECT_TRUE(j.is_array()) << a.status << " " << a.body;
  if (!j.is_array()) return found;
  // A row without an id becomes "?", which matches no seeded board and so shows up in the
  // comparison.
  for (const Json& b : j) found.push_back(b.value("id", "?"));
  return found;
}

// Serves successes and errors alike: both must be JSON and must not be stored by a cache.
void expect_json_answer(const Answer& a, int status) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("cache-control"), "no-store");
}

// Every endpoint, as the seeded rows make it answer.
void check_endpoints(const Dashboard& d, const Hours& h) {
  // `h` must be the same value the rows were seeded with, since the expected times are computed
  // again from it.
  const std::vector<Board> boards = seed_boards(h);

  const Answer slots = d.get("/api/slots");
  expect_json_answer(slots, 200);
  // Slot /dev/ttyUSB1 of A has had b1 and b2, hence a count of 2, and shows the diagnostic of b2,
  // the later one. Its markup and escape byte must come back as the same text after JSON decoding.
  const Json expected_slots = {
      slot_json("A", "/dev/ttyUSB0", "flashing", 2, 1, 3, "2026-12-25T03:14:15.123Z", "", 1),
      slot_json("A", "/dev/ttyUSB1", "bad-ack", 2, 3, 3, "2026-12-25T03:14:16.000Z",
                boards[1].diagnostic, 2),
      slot_json("B", "/dev/ttyACM0", "waiting", 0, 0, 0, "2026-12-25T03:14:17.500Z", "quiet", 1)};
  EXPECT_EQ(slots.json(), expected_slots) << slots.body;

  const Answer all = d.get("/api/boards");
  expect_json_answer(all, 200);
  // Newest start first: b2 at +20 s, b3 at +10 s, b4 at -3300 s, b1 at -6600 s.
  EXPECT_EQ(all.json(), Json({board_json(boards[1]), board_json(boards[2]), board_json(boards[3]),
                              board_json(boards[0])}))
      << all.body;

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // `since` is compared with the start time: b3 started at +10 and finished at +40, yet a bound of
  // +10.001 s leaves it out. Cutting the text to 19 characters keeps it to the second, so a
  // fraction can be added; cutting to 16 keeps it to the minute, a shorter form that must be
  // accepted too. Limit and offset apply after the filters and the ordering, so station A with
  // limit 1 and offset 1 gives b3, the second of b2, b3, b1.
  const Case cases[] = {
      {"?station=A", {"b2", "b3", "b1"}},
      {"?station=B", {"b4"}},
      {"?station=C", {}},
      {"?result=done", {"b3", "b1"}},
      {"?station=A&result=bad-ack", {"b2"}},
      {"?since=" + h.at(0), {"b2", "b3"}},
      {"?since=" + h.at(10), {"b2", "b3"}},                    // since counts the time itself
      {"?since=" + h.at(10).substr(0, 19) + ".001Z", {"b2"}},  // a fraction past it does not
      {"?since=" + h.at(-3600).substr(0, 16) + "Z", {"b2", "b3", "b4"}},
      {"?since=1970-01-01", {"b2", "b3", "b4", "b1"}},
      {"?limit=2", {"b2", "b3"}},
      {"?limit=2&offset=2", {"b4", "b1"}},
      {"?offset=3", {"b1"}},
      {"?offset=4", {}},
      {"?station=&result=", {"b2", "b3", "b4", "b1"}},  // empty: not given
      {"?station=A&limit=1&offset=1", {"b3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(d.get("/api/boards" + c.query)), c.ids) << c.query;

  // The hour may turn between the test's clock and the dashboard's: then
  // the answer is asked again.
  for (int tries = 0; tries < 2; ++tries) {
    const int64_t before = time(nullptr) / 3600;
    const Answer day = d.get("/api/yield");
    const Answer two = d.get("/api/yield?hours=2");
    const Answer one = d.get("/api/yield?hours=1");
    // The three answers are compared only if the hour stayed the same while they were fetched and
    // is still the one the rows were seeded against; otherwise the windows would not line up with
    // the expected rows.
    if (time(nullptr) / 3600 != before || before * 3600 != h.base) continue;
    expect_json_answer(day, 200);
    // b1 alone falls in the oldest hour, b4 in the next, and b3 (done) and b2 (bad-ack) share the
    // current one. Any result other than done seeded here counts as failed, timed-out included.
    const Json row_a0 = {{"station", "A"}, {"hour", h.at(-7200)}, {"done", 1}, {"failed", 0}};
    const Json row_b1 = {{"station", "B"}, {"hour", h.at(-3600)}, {"done", 0}, {"failed", 1}};
    const Json row_a2 = {{"station", "A"}, {"hour", h.at(0)}, {"done", 1}, {"failed", 1}};
    EXPECT_EQ(day.json(), Json({row_a0, row_b1, row_a2})) << day.body;
    // The window includes the current hour: hours=2 means this hour and the one before, so the row
    // from two hours ago drops out.
    EXPECT_EQ(two.json(), Json({row_b1, row_a2})) << two.body;
    // Json::array makes it explicit that a single row is a one-element array; a braced list
    // holding one value could be taken for a copy of that value.
    EXPECT_EQ(one.json(), Json::array({row_a2})) << one.body;
    break;
  }
}

// The refusals, each a JSON error with the headers every answer has.
void check_refusals(const Dashboard& d) {
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> args;
  };
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i)
    hundred.insert(hundred.end(), {"-H", "X-N" + std::to_string(i) + ": v"});
  // The numeric cases sit just outside the ranges: 0 and 1001 for limit, 0 and 721 for hours.
  // --path-as-is stops curl from resolving the ".." itself, so the server sees it. %2B is an
  // encoded plus sign, which could otherwise be decoded as a space. %FF can never occur in UTF-8,
  // and %C3 starts a two-byte character that is never finished.
  const Case cases[] = {
      {"/nothing", 404, {}},
      {"/api", 404, {}},
      {"/api/slots/", 404, {}},
      {"/../etc/passwd", 404, {"--path-as-is"}},
      {"/api/boards?limit=0", 400, {}},
      {"/api/boards?limit=1001", 400, {}},
      {"/api/boards?limit=ten", 400, {}},
      {"/api/boards?limit=-1", 400, {}},
      {"/api/boards?offset=-1", 400, {}},
      {"/api/boards?since=yesterday", 400, {}},
      {"/api/boards?since=2026-02-30", 400, {}},
      {"/api/boards?since=2026-12-25T03:14:15", 400, {}},  // no zone: not UTC
      {"/api/boards?since=2026-12-25T03:14:15%2B01:00", 400, {}},
      {"/api/boards?stations=A", 400, {}},
      {"/api/boards?station=%FF", 400, {}},  // neither database keeps such text
      {"/api/boards?result=%C3", 400, {}},
      {"/api/boards?station=A&station=B", 400, {}},
      {"/api/boards?station=%zz", 400, {}},
      {"/api/boards?station=%00", 400, {}},
      {"/api/yield?hours=0", 400, {}},
      {"/api/yield?hours=721", 400, {}},
      {"/api/slots?x=1", 400, {}},
      {"/api/slots", 405, {"-X", "POST"}},
      {"/api/boards", 405, {"-X", "DELETE"}},
      {"/", 405, {"-X", "PUT", "--data", "x"}},
  };
  for (const Case& c : cases) {
    const Answer a = d.get(c.path, c.args);
    expect_json_answer(a, c.status);
    const Json j = a.json();
    // The order of the tests matters: `j` is const, and indexing a const object by a key it lacks
    // is undefined, so contains() has to come before j["error"].
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains("error") && j["error"].is_string() &&
                !j["error"].get<std::string>().empty())
        << c.path << ": " << a.body;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << c.path;
  }
  EXPECT_EQ(d.get("/api/slots", {"-X", "POST"}).header("allow"), "GET, HEAD");
  // civetweb keeps 64 header fields: a request with more is refused, not cut.
  expect_json_answer(d.get("/api/slots", hundred), 431);
  // A request larger than the server takes.
  const Answer big = d.get("/api/slots", {"-H", "X-Big: " + std::string(20000, 'a')});
  // Any client error will do here, as the exact status is not pinned; what matters is that even
  // this refusal is JSON and carries the nosniff header.
  EXPECT_GE(big.status, 400) << big.body;
  EXPECT_LT(big.status, 500) << big.body;
  EXPECT_EQ(big.header("content-type"), "application/json");
  EXPECT_EQ(big.header("x-content-type-options"), "nosniff");
  // The server still answers.
  EXPECT_EQ(d.get("/api/slots").status, 200);
}

void check_headers(const Dashboard& d) {
  // Compared as a whole string, so any change to the policy the dashboard sends, even in order or
  // spacing, has to be made here as well.
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // The list mixes pages, a script, API answers and an unknown path, so that the 404 is held to
  // the same headers.
  for (const std::string path :
       {"/", "/index.html", "/chart.js", "/api/slots", "/api/boards", "/api/yield", "/nothing"}) {
    const Answer a = d.get(path);
    EXPECT_EQ(a.header("content-security-policy"), policy) << path;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << path;
  }
  const Answer page = d.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, read_text(std::string(SOURCE_DIR) + "/dashboard/page/index.html"));
  const Answer chart = d.get("/chart.js");
  EXPECT_EQ(chart.header("content-type"), "text/javascript; charset=utf-8");
  // The script must be served byte for byte as installed on the system, so the test needs Chart.js
  // at this path.
  EXPECT_EQ(chart.body, read_text("/usr/share/javascript/chart.js/chart.min.js"));
  // HEAD: the same head, no body.
  const Answer head = d.get("/api/slots", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length announced for HEAD is that of the body a GET would carry. Both requests read the
  // same rows, as nothing is written between them.
  EXPECT_EQ(head.header("content-length"), d.get("/api/slots").header("content-length"));
}

TEST(DashboardApi, SqliteEndpointsFiltersAndRefusals) {
  TempDir dir;
  const Hours h(time(nullptr));
  sqlite_exec(dir.file("records.db"), seed_sql(false, h));
  Dashboard d("sqlite:" + dir.file("records.db"));
  ASSERT_FALSE(d.url().empty()) << d.errors();
  // These checks compare the complete list of boards, so they must run before the extra row is
  // inserted below.
  check_endpoints(d, h);
  check_refusals(d);
  check_headers(d);
  // Bytes that are not UTF-8 (a device wrote them) come as U+FFFD, in valid JSON.
  Board raw = seed_boards(h)[0];
  // A fresh id keeps this row from clashing with b1, which it was copied from, and the station Z
  // lets the query below return it alone.
  raw.id = "raw";
  raw.station = "Z";
  sqlite_exec(
      dir.file("records.db"),
      insert_board(raw) +
          "UPDATE boards SET last_diagnostic = CAST(X'41FF42C3' AS TEXT) WHERE id = 'raw';");
  const Answer a = d.get("/api/boards?station=Z");
  ASSERT_EQ(a.status, 200) << a.body;
  // The bytes 41 FF 42 C3 become A, U+FFFD, B, U+FFFD. The literal is split because B is a hex
  // digit and would otherwise be read as part of the \xbd escape.
  EXPECT_EQ(a.json().at(0).value("last_diagnostic", ""),
            "A\xef\xbf\xbd"
            "B\xef\xbf\xbd");
}

TEST(DashboardApi, PostgresEndpointsUnderARoleThatMayOnlySelect) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const Hours h(time(nullptr));
  // Seeding must come before the grant: ON ALL TABLES covers only the tables that exist when it
  // runs.
  server.psql(seed_sql(true, h));
  server.psql(
      "CREATE ROLE watcher LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO watcher; "
      "REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  const std::string url = "postgresql:///line?host=" + server.socket_dir() + "&user=watcher";
  Dashboard d(url);
  ASSERT_FALSE(d.url().empty()) << d.errors();
  check_endpoints(d, h);
  check_refusals(d);
  // It made nothing.
  EXPECT_EQ(server.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"3"});
  // Together with the count of tables, still the three from the schema, this shows that the
  // dashboard did not even attempt a statement its role forbids.
  EXPECT_EQ(d.errors().find("permission denied"), std::string::npos) << d.errors();
}

TEST(DashboardApi, ADatabaseWithoutTheTablesYetReadsAsEmpty) {
  TempDir dir;
  // A flasher of the first schema: boards, no slots.
  sqlite_exec(dir.file("old.db"), "CREATE TABLE meta (key TEXT, value TEXT);");
  Dashboard d("sqlite:" + dir.file("old.db"));
  ASSERT_FALSE(d.url().empty()) << d.errors();
  for (const std::string path : {"/api/slots", "/api/boards", "/api/yield"}) {
    // An absent table must read as an empty list with status 200, not as an error.
    const Answer a = d.get(path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    EXPECT_EQ(a.body, "[]") << path;
  }
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  Dashboard pg(server.url());
  ASSERT_FALSE(pg.url().empty()) << pg.errors();
  for (const std::string path : {"/api/slots", "/api/boards", "/api/yield"}) {
    const Answer a = pg.get(path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    EXPECT_EQ(a.body, "[]") << path;
  }
  // Reading must not create the missing tables; the server had none before and has none after.
  EXPECT_EQ(server.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"0"});
}

TEST(DashboardApi, ADatabaseThatCannotBeReadIsA503UntilItCanBe) {
  TempDir dir;
  Dashboard d("sqlite:" + dir.file("not-yet.db"));
  // The dashboard has to come up even though its database file does not exist; the failure belongs
  // to each request, not to the start.
  ASSERT_FALSE(d.url().empty()) << d.errors();
  const Answer missing = d.get("/api/slots");
  expect_json_answer(missing, 503);
  // The part after the prefix is SQLite's own message.
  EXPECT_EQ(missing.json().value("error", ""),
            "the records database: unable to open database file");
  // Nothing was made in its place.
  EXPECT_FALSE(std::filesystem::exists(dir.file("not-yet.db")));
  sqlite_exec(dir.file("not-yet.db"), schema(false));
  // The same running dashboard must pick up the file once it exists, without a restart.
  EXPECT_EQ(d.get("/api/slots").body, "[]");

  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.psql(schema(true));
  Dashboard pg(server.url());
  ASSERT_FALSE(pg.url().empty()) << pg.errors();
  // A good answer before the stop ties the 503 that follows to the stopped server.
  EXPECT_EQ(pg.get("/api/slots").status, 200);
  ASSERT_TRUE(server.stop());
  const Answer down = pg.get("/api/slots");
  expect_json_answer(down, 503);
  // rfind with position 0 tests for a prefix only, as the rest of the message comes from the
  // database connection and is not pinned.
  EXPECT_EQ(down.json().value("error", "").rfind("the records database: ", 0), 0u) << down.body;
  ASSERT_TRUE(server.start()) << server.error();
  // The first request after the restart must already succeed; there is no retry here.
  EXPECT_EQ(pg.get("/api/slots").status, 200);
}

// A connection to the dashboard's port that sends `text` and then nothing:
// true when the server closes it within `limit`.
bool closed_by_server(const std::string& url, const std::string& text, Clock::duration limit) {
  // Takes the digits after the last colon, so a URL ending in ":8080" gives 8080; atoi stops at
  // the first character that is not a digit.
  const int port = atoi(url.substr(url.rfind(':') + 1).c_str());
  const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. Failing to connect or send counts as "not closed".
  if (!text.empty() && send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) return false;
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    pollfd p{fd.get(), POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline regularly even when the
    // server stays silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    // 0 is an orderly close and a negative result a broken connection, such as a reset; both count
    // as closed. Data received before that is discarded and the loop goes on waiting.
    if (n <= 0) return true;  // whatever came before: the end
  }
  return false;
}

TEST(DashboardApi, ConnectionsThatSendNothingMoreAreClosed) {
  TempDir dir;
  sqlite_exec(dir.file("records.db"), schema(false));
  Dashboard d("sqlite:" + dir.file("records.db"));
  ASSERT_FALSE(d.url().empty()) << d.errors();
  // A request begun and never ended; a connection kept after an answer.
  EXPECT_TRUE(closed_by_server(d.url(), "GET /api/slots HTTP/1.1\r\nHost: x\r\n", 30s));
  // The blank line completes this request, and HTTP/1.1 keeps a connection open by default, so
  // after answering the server must close it for idleness within the 30 seconds.
  EXPECT_TRUE(closed_by_server(d.url(), "GET /api/slots HTTP/1.1\r\nHost: x\r\n\r\n", 30s));
  EXPECT_EQ(d.get("/api/slots").status, 200);
}

}  // namespace
