// The records on a PostgreSQL server: read-only sessions through libpq, a
// few kept for the next requests. The events come from LISTEN on the
// channels the flashers notify, on a connection of their own that waits on
// its socket; each notification names a row, which is read back by its key
// (a payload may be cut short, or not be the flasher's).

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "dashboard/store.h"
#include "flasher/database.h"

namespace {

struct PgFree {
  void operator()(PGconn* c) const { PQfinish(c); }
  void operator()(PGresult* r) const { PQclear(r); }
  void operator()(PGnotify* n) const { PQfreemem(n); }
};
using ConnectionPtr = std::unique_ptr<PGconn, PgFree>;
using ResultPtr = std::unique_ptr<PGresult, PgFree>;
using NotifyPtr = std::unique_ptr<PGnotify, PgFree>;

constexpr char kUndefinedTable[] = "42P01";
// How long the notifications of a burst are gathered before their rows are
// read back: a line's slots change together, and one read for all of them
// (with one event write per client) keeps a busy line's events at a few per
// cent of a core, for 150 ms more of latency.
constexpr auto kGather = std::chrono::milliseconds(150);

std::string first_line(const char* message) {
  std::string m = message != nullptr ? message : "";
  m = m.substr(0, m.find('\n'));
  return m.empty() ? "no answer" : m;
}

void ignore_notice(void*, const char*) {}

// Times as the flasher writes them into SQLite, from timestamptz.
std::string utc(const std::string& column, bool millis = false) {
  return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS" +
         (millis ? ".MS" : "") + "\"Z\"')";
}

std::string board_columns() {
  std::string list;
  for (size_t i = 0; i < kBoardColumnCount; ++i) {
    const std::string name = kBoardColumns[i];
    const bool time = name == "started" || name == "finished";
    list += std::string(i > 0 ? ", " : "") + (time ? utc(name) : name);
  }
  return list;
}

std::string slot_columns(const std::string& table) {
  std::string list;
  for (size_t i = 0; i < kSlotColumnCount; ++i) {
    const std::string name = table + "." + kSlotColumns[i];
    list += std::string(i > 0 ? ", " : "") +
            (std::string(kSlotColumns[i]) == "updated" ? utc(name, true) : name);
  }
  return list;
}

// One read-only session.
class Connection {
 public:
  bool open(const std::string& uri, std::string& error) {
    // Later entries win: the URI may set its own time-outs and application
    // name, but the text always comes as UTF-8. Over TCP, a server that went
    // silent (a network that drops everything) ends the session within half
    // a minute instead of holding a thread for the kernel's hours.
    const char* keys[] = {"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "fallback_application_name",
                          "dbname",           "client_encoding",  nullptr};
    const char* values[] = {"5",         "10",   "5",    "3", "20000", "flasher-dashboard",
                            uri.c_str(), "UTF8", nullptr};
    conn_.reset(PQconnectdbParams(keys, values, 1));
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      error = first_line(conn_ ? PQerrorMessage(conn_.get()) : "out of memory");
      conn_.reset();
      return false;
    }
    PQsetNoticeProcessor(conn_.get(), ignore_notice, nullptr);
    // No statement of this session can write, and none runs for long.
    return command("SET default_transaction_read_only = on; SET statement_timeout = '10s'", error);
  }

  bool command(const char* sql, std::string& error) {
    const ResultPtr r(PQexec(conn_.get(), sql));
    if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
    error = first_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get()));
    return false;
  }

  // Runs `sql` with text parameters (nullopt as NULL); `missing` tells that
  // a table it reads is not there yet (then it has no rows).
  bool query(const std::string& sql, const std::vector<std::optional<std::string>>& params,
             ResultPtr& out, std::string& error, bool* missing = nullptr) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    out.reset(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0));
    if (out && PQresultStatus(out.get()) == PGRES_TUPLES_OK) return true;
    const char* state = out ? PQresultErrorField(out.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (missing != nullptr && state != nullptr && strcmp(state, kUndefinedTable) == 0) {
      *missing = true;
      out.reset();
      return true;
    }
    error = first_line(out ? PQresultErrorMessage(out.get()) : PQerrorMessage(conn_.get()));
    out.reset();
    return false;
  }

  static std::string text(const PGresult* r, int row, int column) {
    return std::string(PQgetvalue(r, row, column),
                       static_cast<size_t>(PQgetlength(r, row, column)));
  }

  static int64_t integer(const PGresult* r, int row, int column) {
    return strtoll(PQgetvalue(r, row, column), nullptr, 10);
  }

  // Columns from `first` on, named `names`, as a JSON object.
  static Json object(const PGresult* r, int row, int first, const char* const* names, size_t n) {
    Json o = Json::object();
    for (size_t i = 0; i < n; ++i) {
      const int at = first + static_cast<int>(i);
      // A NULL where the flasher writes none (a table it did not make)
      // reads as libpq gives it, "": the readers count on each kind.
      switch (column_kind(names[i])) {
        case ColumnKind::kText:
          o[names[i]] = text(r, row, at);
          break;
        case ColumnKind::kInteger:
          o[names[i]] = integer(r, row, at);
          break;
        case ColumnKind::kIntegerOrNull:
          if (PQgetisnull(r, row, at)) {
            o[names[i]] = nullptr;
          } else {
            o[names[i]] = integer(r, row, at);
          }
          break;
        case ColumnKind::kReal:
          o[names[i]] = strtod(PQgetvalue(r, row, at), nullptr);
          break;
      }
    }
    return o;
  }

  PGconn* get() const { return conn_.get(); }
  bool ok() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

 private:
  ConnectionPtr conn_;
};

const std::string kSlotsWithBoards =
    "SELECT " + slot_columns("s") +
    ", coalesce(b.last_diagnostic, ''), coalesce(b.n, 0) FROM slots s LEFT JOIN (SELECT DISTINCT "
    "ON (station, slot) station, slot, last_diagnostic, count(*) OVER (PARTITION BY station, "
    "slot) AS n FROM boards ORDER BY station, slot, finished DESC, started DESC) b ON b.station = "
    "s.station AND b.slot = s.slot ORDER BY s.station, s.slot";

class PostgresStore : public Store {
 public:
  explicit PostgresStore(std::string uri) : uri_(std::move(uri)) {}

  bool slots(Json& out, std::string& error) override {
    return with_connection(error, [&](Connection& c) {
      out = Json::array();
      ResultPtr r;
      bool missing = false;
      if (!c.query(kSlotsWithBoards, {}, r, error, &missing)) return false;
      for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
        const SlotBoards b{Connection::integer(r.get(), i, kSlotColumnCount + 1),
                           Connection::text(r.get(), i, kSlotColumnCount)};
        out.push_back(
            slot_with_boards(Connection::object(r.get(), i, 0, kSlotColumns, kSlotColumnCount), b));
      }
      return true;
    });
  }

  bool boards(const BoardQuery& q, Json& out, std::string& error) override {
    return with_connection(error, [&](Connection& c) {
      out = Json::array();
      const std::string sql = "SELECT " + board_columns() +
                              " FROM boards WHERE ($1::text IS NULL OR station = $1) AND "
                              "($2::text IS NULL OR result = $2) AND ($3::timestamptz IS NULL OR "
                              "started >= $3::timestamptz) ORDER BY started DESC, id DESC LIMIT "
                              "$4::bigint OFFSET $5::bigint";
      ResultPtr r;
      bool missing = false;
      if (!c.query(
              sql,
              {q.station, q.result, q.since, std::to_string(q.limit), std::to_string(q.offset)}, r,
              error, &missing)) {
        return false;
      }
      for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
        out.push_back(Connection::object(r.get(), i, 0, kBoardColumns, kBoardColumnCount));
      }
      return true;
    });
  }

  bool yield(const std::string& from, Json& out, std::string& error) override {
    return with_connection(error, [&](Connection& c) {
      out = Json::array();
      const std::string sql =
          "SELECT station, to_char(date_trunc('hour', finished AT TIME ZONE 'UTC'), "
          "'YYYY-MM-DD\"T\"HH24:00:00\"Z\"') AS hour, count(*) FILTER (WHERE result = 'done'), "
          "count(*) FILTER (WHERE result <> 'done') FROM boards WHERE finished >= "
          "$1::timestamptz GROUP BY 1, 2 ORDER BY 2, 1";
      ResultPtr r;
      bool missing = false;
      if (!c.query(sql, {from}, r, error, &missing)) return false;
      for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
        out.push_back({{"station", Connection::text(r.get(), i, 0)},
                       {"hour", Connection::text(r.get(), i, 1)},
                       {"done", Connection::integer(r.get(), i, 2)},
                       {"failed", Connection::integer(r.get(), i, 3)}});
      }
      return true;
    });
  }

 private:
  // A kept session may have ended while it waited (the server restarted):
  // then the work is done once more on a new one.
  template <typename Work>
  bool with_connection(std::string& error, Work&& work) {
    for (int fresh = 0; fresh < 2; ++fresh) {
      std::unique_ptr<Connection> c = fresh == 0 ? pool_.take() : nullptr;
      const bool kept = c != nullptr;
      if (!c) {
        c = std::make_unique<Connection>();
        if (!c->open(uri_, error)) return false;
      }
      if (work(*c)) {
        pool_.give(std::move(c));
        return true;
      }
      if (!kept || c->ok()) return false;
    }
    return false;
  }

  std::string uri_;
  Pool<Connection> pool_;
};

class PostgresFeed : public Feed {
 public:
  explicit PostgresFeed(std::string uri) : uri_(std::move(uri)) {}

  bool connect(std::string& error) override {
    if (conn_.ok()) return true;
    conn_ = Connection();
    if (!conn_.open(uri_, error)) return false;
    if (!conn_.command("LISTEN flasher_slots; LISTEN flasher_boards", error)) {
      conn_ = Connection();
      return false;
    }
    return true;
  }

  bool snapshot(std::vector<Json>& slots, std::map<SlotKey, SlotBoards>& boards,
                std::string& error) override {
    slots.clear();
    boards.clear();
    ResultPtr r;
    bool missing = false;
    if (!conn_.query("SELECT " + slot_columns("slots") + " FROM slots ORDER BY station, slot", {},
                     r, error, &missing)) {
      return lost();
    }
    for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
      slots.push_back(Connection::object(r.get(), i, 0, kSlotColumns, kSlotColumnCount));
    }
    missing = false;
    if (!conn_.query("SELECT DISTINCT ON (station, slot) station, slot, last_diagnostic, "
                     "count(*) OVER (PARTITION BY station, slot) FROM boards ORDER BY station, "
                     "slot, finished DESC, started DESC",
                     {}, r, error, &missing)) {
      return lost();
    }
    for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
      boards[{Connection::text(r.get(), i, 0), Connection::text(r.get(), i, 1)}] =
          SlotBoards{Connection::integer(r.get(), i, 3), Connection::text(r.get(), i, 2)};
    }
    // Notifications sent while no session listened are lost: after such a
    // gap, the boards that a slot gained meanwhile are its newest ones, and
    // come with the next changes().
    missed_.clear();
    for (const auto& [key, b] : boards) {
      const auto known = counts_.find(key);
      const int64_t gained = resumed_ ? b.count - (known != counts_.end() ? known->second : 0) : 0;
      const int64_t room = kMaxMissed - static_cast<int64_t>(missed_.size());
      if (gained > 0 && room > 0 && !newest_boards(key, std::min(gained, room), error)) {
        return lost();
      }
    }
    std::sort(missed_.begin(), missed_.end(), [](const Json& a, const Json& b) {
      return std::pair(a.value("finished", ""), a.value("started", "")) <
             std::pair(b.value("finished", ""), b.value("started", ""));
    });
    counts_.clear();
    for (const auto& [key, b] : boards) counts_[key] = b.count;
    resumed_ = true;
    return true;
  }

  bool changes(std::chrono::milliseconds wait, Changes& out, std::string& error) override {
    out = Changes();
    out.boards = std::move(missed_);
    missed_.clear();
    std::vector<std::string> board_ids;
    std::set<SlotKey> slot_keys;
    if (!take_notifications(board_ids, slot_keys, error)) return lost();
    if (board_ids.empty() && slot_keys.empty() && out.boards.empty()) {
      pollfd p{PQsocket(conn_.get()), POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) {
        error = strerror(errno);
        return lost();
      }
      if (n > 0) {
        // The rest of the burst comes with it.
        std::this_thread::sleep_for(kGather);
        if (!take_notifications(board_ids, slot_keys, error)) return lost();
      }
    }
    // One statement each for all that were named, the keys as a JSON
    // parameter; the boards in the order their notifications came.
    // A board both counted into the gap and notified is told once.
    for (const Json& b : out.boards) {
      board_ids.erase(std::remove(board_ids.begin(), board_ids.end(), b.value("id", "")),
                      board_ids.end());
    }
    if (!board_ids.empty()) {
      ResultPtr r;
      bool missing = false;
      if (!conn_.query("SELECT " + board_columns() +
                           " FROM boards JOIN json_array_elements_text($1::json) WITH ORDINALITY "
                           "AS k(id, n) USING (id) ORDER BY k.n",
                       {json_text(Json(board_ids))}, r, error, &missing)) {
        return lost();
      }
      for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
        out.boards.push_back(Connection::object(r.get(), i, 0, kBoardColumns, kBoardColumnCount));
      }
    }
    if (!slot_keys.empty()) {
      Json keys = Json::array();
      for (const SlotKey& key : slot_keys)
        keys.push_back({{"station", key.first}, {"slot", key.second}});
      ResultPtr r;
      bool missing = false;
      if (!conn_.query("SELECT " + slot_columns("s") +
                           " FROM slots s JOIN json_to_recordset($1::json) AS k(station text, "
                           "slot text) ON k.station = s.station AND k.slot = s.slot",
                       {json_text(keys)}, r, error, &missing)) {
        return lost();
      }
      for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
        out.slots.push_back(Connection::object(r.get(), i, 0, kSlotColumns, kSlotColumnCount));
      }
    }
    return true;
  }

  bool slot(const SlotKey& key, std::optional<Json>& row, std::string& error) override {
    row.reset();
    ResultPtr r;
    bool missing = false;
    if (!conn_.query(
            "SELECT " + slot_columns("slots") + " FROM slots WHERE station = $1 AND slot = $2",
            {key.first, key.second}, r, error, &missing)) {
      return lost();
    }
    if (!missing && PQntuples(r.get()) == 1) {
      row = Connection::object(r.get(), 0, 0, kSlotColumns, kSlotColumnCount);
    }
    return true;
  }

  // A notification may come for a row that the snapshot had already
  // counted: the slot's boards are counted again.
  bool count_board(const Json& board, SlotBoards& boards, std::string& error) override {
    ResultPtr r;
    bool missing = false;
    const std::string station = board.value("station", ""), slot = board.value("slot", "");
    if (!conn_.query("SELECT count(*), coalesce((SELECT last_diagnostic FROM boards WHERE "
                     "station = $1 AND slot = $2 ORDER BY finished DESC, started DESC LIMIT 1), "
                     "'') FROM boards WHERE station = $1 AND slot = $2",
                     {station, slot}, r, error, &missing)) {
      return lost();
    }
    if (!missing && PQntuples(r.get()) == 1) {
      boards = SlotBoards{Connection::integer(r.get(), 0, 0), Connection::text(r.get(), 0, 1)};
      counts_[{station, slot}] = boards.count;
    }
    return true;
  }

 private:
  // What the notifications that have come name: board ids in the order
  // they came, slots once each. A payload that is not such JSON names
  // nothing.
  bool take_notifications(std::vector<std::string>& board_ids, std::set<SlotKey>& slot_keys,
                          std::string& error) {
    if (PQconsumeInput(conn_.get()) != 1 || PQstatus(conn_.get()) != CONNECTION_OK) {
      error = first_line(PQerrorMessage(conn_.get()));
      return false;
    }
    while (NotifyPtr n{PQnotifies(conn_.get())}) {
      const Json payload = Json::parse(n->extra, nullptr, false);
      if (!payload.is_object()) continue;
      const std::string channel = n->relname;
      if (channel == "flasher_boards") {
        const auto id = payload.find("id");
        if (id != payload.end() && id->is_string()) {
          const std::string text = id->get<std::string>();
          if (std::find(board_ids.begin(), board_ids.end(), text) == board_ids.end()) {
            board_ids.push_back(text);
          }
        }
      } else if (channel == "flasher_slots") {
        const auto station = payload.find("station"), slot = payload.find("slot");
        if (station != payload.end() && slot != payload.end() && station->is_string() &&
            slot->is_string()) {
          slot_keys.insert({station->get<std::string>(), slot->get<std::string>()});
        }
      }
    }
    return true;
  }

  // The newest `n` boards of a slot, into missed_.
  bool newest_boards(const SlotKey& key, int64_t n, std::string& error) {
    ResultPtr r;
    bool missing = false;
    if (!conn_.query("SELECT " + board_columns() +
                         " FROM boards WHERE station = $1 AND slot = $2 ORDER BY finished DESC, "
                         "started DESC LIMIT $3",
                     {key.first, key.second, std::to_string(n)}, r, error, &missing)) {
      return false;
    }
    for (int i = 0; !missing && i < PQntuples(r.get()); ++i) {
      missed_.push_back(Connection::object(r.get(), i, 0, kBoardColumns, kBoardColumnCount));
    }
    return true;
  }

  bool lost() {
    conn_ = Connection();
    return false;
  }

  // Past this many boards in all, a gap's boards are left to the API: with
  // the slots' events they stay within what the events hub keeps for a
  // client that is slow to take them.
  static constexpr int64_t kMaxMissed = 1000;

  std::string uri_;
  Connection conn_;
  std::map<SlotKey, int64_t> counts_;  // the boards of each slot, as last known
  bool resumed_ = false;               // a snapshot was taken before: a gap may lie behind
  std::vector<Json> missed_;           // boards that came during the gap, oldest first
};

}  // namespace

RecordsReader postgres_records(const std::string& uri) {
  return {std::make_unique<PostgresStore>(uri), std::make_unique<PostgresFeed>(uri)};
}
