// A line of stations: two station processes keep their slots and boards in
// one PostgreSQL server that the test starts itself, and one dashboard shows
// them both, in its API and on its event stream. What the dashboard says is
// checked against the rows psql reads back.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "bench/dashboard_client.h"
#include "tests/e2e/dashboard_e2e.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/held_line.h"
#include "tests/e2e/postgres_server.h"
#include "tests/e2e/records_e2e.h"

namespace {

using namespace e2e;
using namespace e2e::records;
using e2e::dashboard::Answer;
using e2e::dashboard::Dashboard;
using Json = nlohmann::json;

// The JSON a GET of `target` answers; null (and a failure) for anything but
// a 200 with a JSON body.
Json api(const Dashboard& d, const std::string& target) {
  const Answer a = d.get(target);
  EXPECT_EQ(a.status, 200) << target << ": " << a.body;
  EXPECT_EQ(a.header("content-type").rfind("application/json", 0), 0u) << target;
  const Json j = a.json();
  EXPECT_FALSE(j.is_discarded()) << target << ": " << a.body;
  return a.status == 200 && !j.is_discarded() ? j : Json(nullptr);
}

// Waits until the dashboard answers /api/slots with `count` slots that all
// satisfy `ready`; the last answer.
Json slots_when(const Dashboard& d, size_t count, const std::function<bool(const Json&)>& ready) {
  Json slots;
  wait_until([&] {
    const Answer a = d.get("/api/slots");
    slots = a.json();
    return a.status == 200 && slots.is_array() && slots.size() == count &&
           std::all_of(slots.begin(), slots.end(), ready);
  });
  return slots;
}

// Puts board `board` at a station's slot: a link to a pty of the test's
// own that plays a boot loader in `mode`. Once the station's line about it
// has come, the board stays (its slot shows its result until it goes).
std::unique_ptr<HeldLine> flash(Child& station, const std::string& slot, size_t board,
                                HeldLine::Mode mode) {
  auto line = std::make_unique<HeldLine>(mode);
  std::filesystem::create_symlink(line->path(), slot);
  if (!station.wait_for_error(slot + ": board " + std::to_string(board) + ": ")) return nullptr;
  return line;
}

// A slot or board object's members, in the order given, as "a|b|c".
std::string joined(const Json& j, const std::vector<std::string>& keys) {
  std::string s;
  for (const std::string& k : keys) {
    if (!s.empty()) s += '|';
    const Json& v = j.contains(k) ? j.at(k) : Json("(missing)");
    s += v.is_string() ? v.get<std::string>() : v.dump();
  }
  return s;
}

std::vector<std::string> joined_all(const Json& array, const std::vector<std::string>& keys) {
  std::vector<std::string> rows;
  if (!array.is_array()) return rows;
  for (const Json& j : array) rows.push_back(joined(j, keys));
  return rows;
}

const std::vector<std::string> kSlotKeys = {"station", "slot",         "state",
                                            "board",   "frames_acked", "frames_total",
                                            "updated", "boards",       "last_diagnostic"};

// The slots as psql reads them, with each one's count of boards and newest
// diagnostic, in the dashboard's order and form.
constexpr char kSlotsSql[] =
    "SELECT s.station, s.slot, s.state, s.board, s.frames_acked, s.frames_total, "
    "to_char(s.updated AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
    "(SELECT count(*) FROM boards b WHERE b.station = s.station AND b.slot = s.slot), "
    "coalesce((SELECT last_diagnostic FROM boards b WHERE b.station = s.station AND "
    "b.slot = s.slot ORDER BY started DESC LIMIT 1), '') "
    "FROM slots s ORDER BY s.station, s.slot";

const std::vector<std::string> kBoardKeys = {
    "id",           "station",    "run_id",          "slot",           "adapter",
    "board",        "image_path", "image_sha256",    "image_size",     "frames_total",
    "frames_acked", "resends",    "result",          "exit_status",    "signal",
    "started",      "finished",   "last_diagnostic", "flasher_version"};

// The boards as psql reads them (all 20 columns but `seconds`, which is
// checked apart), by id.
constexpr char kBoardsSql[] =
    "SELECT id, station, run_id, slot, adapter, board, image_path, image_sha256, image_size, "
    "frames_total, frames_acked, resends, result, coalesce(exit_status::text, 'null'), "
    "coalesce(signal::text, 'null'), "
    "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "to_char(finished AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), last_diagnostic, "
    "flasher_version FROM boards ORDER BY id";

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FlasherLine, OneDashboardShowsTwoStations) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  Dashboard dashboard(server.url());
  ASSERT_FALSE(dashboard.url().empty()) << dashboard.errors();
  // Before any station has run, there is no table of slots yet: no slot.
  EXPECT_EQ(api(dashboard, "/api/slots"), Json::array());
  const int port = std::stoi(dashboard.url().substr(dashboard.url().rfind(':') + 1));
  dashboard_client::EventStream events(port);
  const std::optional<dashboard_client::Answer> head = events.head(kLimit);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type").value_or("").rfind("text/event-stream", 0), 0u);

  const std::string a1 = dir.file("a1"), a2 = dir.file("a2");
  const std::string b1 = dir.file("b1"), b2 = dir.file("b2");
  const std::string spool = dir.file("spool");
  Child a(station_argv({a1, a2}, {"--count=2", "--records=" + server.url(), "--station-name=A",
                                  "--spool=" + spool}));
  Child b(station_argv({b1, b2}, {"--count=2", "--records=" + server.url(), "--station-name=B",
                                  "--spool=" + spool}));
  // Both stations' slots, waiting for their first boards.
  const Json waiting =
      slots_when(dashboard, 4, [](const Json& s) { return s.value("state", "") == "waiting"; });
  EXPECT_EQ(
      joined_all(waiting, {"station", "slot", "state", "board", "frames_acked", "frames_total",
                           "boards", "last_diagnostic"}),
      (std::vector<std::string>{"A|" + a1 + "|waiting|0|0|0|0|", "A|" + a2 + "|waiting|0|0|0|0|",
                                "B|" + b1 + "|waiting|0|0|0|0|", "B|" + b2 + "|waiting|0|0|0|0|"}));

  // Each station flashes a board at each of its slots; B's second one fails.
  std::vector<std::unique_ptr<HeldLine>> boards_in;
  for (const auto& [station, slot, board, mode] : {std::tuple{&a, a1, 1, HeldLine::Mode::kFlash},
                                                   {&b, b1, 1, HeldLine::Mode::kFlash},
                                                   {&a, a2, 2, HeldLine::Mode::kFlash},
                                                   {&b, b2, 2, HeldLine::Mode::kBadAck}}) {
    boards_in.push_back(flash(*station, slot, board, mode));
    ASSERT_TRUE(boards_in.back()) << slot << ": " << station->finish().err;
  }
  const Outcome oa = a.finish();
  EXPECT_TRUE(exited_with(oa, 0)) << oa.err;
  const Outcome ob = b.finish();
  EXPECT_TRUE(exited_with(ob, 3)) << ob.err;
  EXPECT_EQ(files_in(spool), std::vector<std::string>{});

  const Json slots = slots_when(dashboard, 4, [](const Json& s) {
    return s.value("state", "") != "waiting" && s.value("state", "") != "flashing";
  });
  EXPECT_EQ(
      joined_all(slots,
                 {"station", "slot", "state", "board", "frames_acked", "frames_total", "boards"}),
      (std::vector<std::string>{"A|" + a1 + "|done|1|3|3|1", "A|" + a2 + "|done|2|3|3|1",
                                "B|" + b1 + "|done|1|3|3|1", "B|" + b2 + "|bad-ack|2|1|3|1"}));
  EXPECT_EQ(joined_all(slots, kSlotKeys), server.psql(kSlotsSql));

  // Every board of both stations, newest first.
  const Json boards = api(dashboard, "/api/boards");
  ASSERT_TRUE(boards.is_array());
  EXPECT_EQ(sorted(joined_all(boards, kBoardKeys)), server.psql(kBoardsSql));
  for (size_t i = 1; i < boards.size(); ++i) {
    EXPECT_GE(boards[i - 1].value("started", ""), boards[i].value("started", ""));
  }
  for (const Json& board : boards) {
    EXPECT_TRUE(board.at("seconds").is_number()) << board;
    EXPECT_GT(board.value("seconds", 0.0), 0.0) << board;
  }
  // (Both may have started in the same second: their order is not known.)
  EXPECT_EQ(
      sorted(joined_all(api(dashboard, "/api/boards?station=B"), {"station", "slot", "result"})),
      (std::vector<std::string>{"B|" + b1 + "|done", "B|" + b2 + "|bad-ack"}));
  // Both stations' yield (summed over the hours, should the run cross one).
  std::map<std::string, std::pair<int, int>> yield;
  const Json hours = api(dashboard, "/api/yield?hours=2");
  ASSERT_TRUE(hours.is_array());
  for (const Json& h : hours) {
    yield[h.value("station", "")].first += h.value("done", 0);
    yield[h.value("station", "")].second += h.value("failed", 0);
  }
  EXPECT_EQ(yield, (std::map<std::string, std::pair<int, int>>{{"A", {2, 0}}, {"B", {1, 1}}}));

  // The stream told of every change at both stations: each slot went from
  // waiting through flashing to its result, as /api/slots now shows it, and
  // each board came as /api/boards has it.
  std::map<std::string, std::vector<Json>> slot_events;  // by station and slot
  std::map<std::string, Json> board_events;              // by id
  const auto all_told = [&] {
    if (board_events.size() < boards.size()) return false;
    for (const Json& s : slots) {
      const auto it = slot_events.find(joined(s, {"station", "slot"}));
      if (it == slot_events.end() || it->second.back() != s) return false;
    }
    return true;
  };
  const auto until = Clock::now() + kLimit;
  while (!all_told() && Clock::now() < until) {
    const std::optional<dashboard_client::Event> e = events.next(until - Clock::now());
    if (!e) break;
    const Json j = Json::parse(e->data, nullptr, false);
    ASSERT_TRUE(j.is_object()) << e->name << ": " << e->data;
    if (e->name == "slot") slot_events[joined(j, {"station", "slot"})].push_back(j);
    if (e->name == "board") board_events[j.value("id", "")] = j;
  }
  ASSERT_TRUE(all_told()) << "slots told of: " << slot_events.size()
                          << ", boards: " << board_events.size();
  for (const Json& s : slots) {
    const std::vector<Json>& told = slot_events[joined(s, {"station", "slot"})];
    std::vector<std::string> states;
    for (const Json& j : told) {
      if (states.empty() || states.back() != j.value("state", ""))
        states.push_back(j.value("state", ""));
    }
    // The dashboard reads a notified row back by its key: a state that the
    // next one overtook before the read shows only as the newer one. So the
    // states told are waiting, flashing and the result, in that order, some
    // perhaps left out, the result always last.
    const std::vector<std::string> all{"waiting", "flashing", s.value("state", "")};
    auto next = all.begin();
    for (const std::string& state : states) {
      next = std::find(next, all.end(), state);
      if (next == all.end()) break;
      ++next;
    }
    EXPECT_TRUE(!states.empty() && next == all.end() && states.back() == all.back())
        << joined(s, {"station", "slot"}) << ": " << testing::PrintToString(states);
  }
  for (const Json& board : boards) {
    EXPECT_EQ(board_events[board.value("id", "")], board);
  }
}

}  // namespace
