#pragma once

// Helpers of the dashboard's tests: the program on a port of its own, asked
// with curl, over a records database seeded by the test (the same rows in
// SQLite and in PostgreSQL).

#include <sqlite3.h>

#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dashboard/params.h"
#include "tests/e2e/e2e.h"

namespace e2e::dashboard {

using Json = nlohmann::json;

// One answer: status, headers (names in lower case) and body.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it != headers.end() ? it->second : "";
  }
};

// The answer to curl with `args` (the URL among them).
inline Answer curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Outcome o = run(argv);
  Answer a;
  std::string text = o.out;
  // The last head: a redirect that was followed comes first.
  size_t head_end = text.find("\r\n\r\n");
  while (head_end != std::string::npos && text.compare(head_end + 4, 5, "HTTP/") == 0) {
    text.erase(0, head_end + 4);
    head_end = text.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return a;
  const std::string head = text.substr(0, head_end);
  a.body = text.substr(head_end + 4);
  const std::vector<std::string> lines = lines_of(head);
  if (lines.empty() || lines[0].size() < 12) return a;
  a.status = atoi(lines[0].c_str() + 9);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

// flasher-dashboard on a free loopback port, its stderr in a file.
class Dashboard {
 public:
  explicit Dashboard(const std::string& records, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {DASHBOARD_BIN, "--records", records};
    bool listen = false;
    for (const std::string& o : options) listen = listen || o.rfind("--listen", 0) == 0;
    if (!listen) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    argv.insert(argv.end(), options.begin(), options.end());
    const UniqueFd err(open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    child_ = std::make_unique<Child>(argv, err.get());
    const std::string serving = "serving http://";
    for (const auto until = Clock::now() + kLimit; Clock::now() < until;) {
      const std::string text = errors();
      const size_t at = text.find(serving);
      const size_t end = at == std::string::npos ? at : text.find("/\n", at);
      if (end != std::string::npos) {
        url_ = "http://" + text.substr(at + serving.size(), end - at - serving.size());
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // The base URL ("http://127.0.0.1:PORT"), empty when it did not start.
  const std::string& url() const { return url_; }
  // What it wrote on stderr so far.
  std::string errors() const { return read_text(dir_.file("err")); }
  Child& child() { return *child_; }

  Answer get(const std::string& path, std::vector<std::string> args = {}) const {
    args.push_back(url_ + path);
    return curl(args);
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string url_;
};

// An SSE client: curl printing the stream of /events as it comes.
class EventStream {
 public:
  explicit EventStream(const Dashboard& d, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-N", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(d.url() + "/events");
    child_ = std::make_unique<Child>(argv);
  }
  // Waits for an event whose text holds `text`.
  bool wait_for(const std::string& text, Clock::duration limit = kLimit) {
    return child_->wait_for_output(text, limit);
  }
  // The data of every `name` event so far (after a wait_for).
  std::vector<Json> events(const std::string& name) {
    child_->signal(SIGTERM);
    const Outcome o = child_->finish();
    std::vector<Json> found;
    const std::string head = "event: " + name + "\ndata: ";
    for (size_t at = o.out.find(head); at != std::string::npos; at = o.out.find(head, at + 1)) {
      const size_t from = at + head.size();
      found.push_back(
          Json::parse(o.out.substr(from, o.out.find('\n', from) - from), nullptr, false));
    }
    return found;
  }

 private:
  std::unique_ptr<Child> child_;
};

// The tables as the flasher makes them (SQLite, or PostgreSQL when `pg`).
inline std::string schema(bool pg) {
  const char* integer = pg ? "bigint" : "INTEGER";
  const char* time = pg ? "timestamptz" : "TEXT";
  std::string s = "CREATE TABLE meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);";
  s += "CREATE TABLE boards (id TEXT PRIMARY KEY, station TEXT NOT NULL, run_id TEXT NOT NULL,";
  s += " slot TEXT NOT NULL, adapter TEXT NOT NULL, board " + std::string(integer) + " NOT NULL,";
  s += " image_path TEXT NOT NULL, image_sha256 TEXT NOT NULL,";
  s += " image_size " + std::string(integer) + " NOT NULL, frames_total " + integer +
       " NOT NULL, frames_acked " + integer + " NOT NULL, resends " + integer + " NOT NULL,";
  s += " result TEXT NOT NULL, exit_status INTEGER, signal INTEGER, started " + std::string(time) +
       " NOT NULL, finished " + time + " NOT NULL,";
  s += std::string(" seconds ") + (pg ? "double precision" : "REAL") +
       " NOT NULL, last_diagnostic TEXT NOT NULL, flasher_version TEXT NOT NULL);";
  s += "CREATE TABLE slots (station TEXT NOT NULL, slot TEXT NOT NULL, state TEXT NOT NULL,";
  s += " board " + std::string(integer) + " NOT NULL, frames_acked " + integer +
       " NOT NULL, frames_total " + integer + " NOT NULL, updated " + time +
       " NOT NULL, PRIMARY KEY (station, slot));";
  s += "INSERT INTO meta VALUES ('schema_version', '2');";
  return s;
}

// A board's row; `finished` seconds after `started`.
struct Board {
  std::string id, station, slot, result;
  int64_t board;
  std::string started, finished;
  std::string diagnostic;
  std::optional<int> exit_status;
};

// SQL text of a value (the test's own rows, quoted as SQL wants).
inline std::string sql_text(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

inline std::string insert_board(const Board& b) {
  return "INSERT INTO boards VALUES (" + sql_text(b.id) + ", " + sql_text(b.station) +
         ", 'run-1', " + sql_text(b.slot) + ", '0403:6001:A1', " + std::to_string(b.board) +
         ", 'fw.hex', 'ab12', 2048, 3, 3, 1, " + sql_text(b.result) + ", " +
         (b.exit_status ? std::to_string(*b.exit_status) : "NULL") + ", NULL, " +
         sql_text(b.started) + ", " + sql_text(b.finished) + ", 1.5, " + sql_text(b.diagnostic) +
         ", '1.5.0');";
}

inline std::string upsert_slot(const std::string& station, const std::string& slot,
                               const std::string& state, int64_t board, int64_t acked,
                               int64_t total, const std::string& updated) {
  return "INSERT INTO slots VALUES (" + sql_text(station) + ", " + sql_text(slot) + ", " +
         sql_text(state) + ", " + std::to_string(board) + ", " + std::to_string(acked) + ", " +
         std::to_string(total) + ", " + sql_text(updated) +
         ") ON CONFLICT (station, slot) DO UPDATE SET state = excluded.state, board = "
         "excluded.board, frames_acked = excluded.frames_acked, frames_total = "
         "excluded.frames_total, updated = excluded.updated;";
}

// Runs SQL on an SQLite file in WAL mode, as a flasher would write it.
inline void sqlite_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc =
      sqlite3_exec(db, ("PRAGMA journal_mode=WAL;" + sql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "") << "\n" << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

}  // namespace e2e::dashboard
