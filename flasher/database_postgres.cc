// The records in a PostgreSQL database that the line's stations share,
// through libpq. Every exchange with the server is bounded in time, so that
// a server that has gone quiet sends the records to the spool instead of
// holding up the run.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flasher/database.h"
#include "flasher/database_libraries.h"

namespace {

using Clock = std::chrono::steady_clock;

const LibpqLibrary& pq() { return libpq_library(); }

struct PgFree {
  void operator()(PGconn* c) const { pq().PQfinish(c); }
  void operator()(PGresult* r) const { pq().PQclear(r); }
  void operator()(PQconninfoOption* o) const { pq().PQconninfoFree(o); }
};
using ConnectionPtr = std::unique_ptr<PGconn, PgFree>;
using ResultPtr = std::unique_ptr<PGresult, PgFree>;
using OptionsPtr = std::unique_ptr<PQconninfoOption, PgFree>;

// For connecting (libpq's connect_timeout, unless the URI sets its own) and
// for each statement's answer.
constexpr char kConnectSeconds[] = "5";
constexpr auto kAnswerTime = std::chrono::seconds(5);

// Taken by every flasher that creates or checks the schema, for the length
// of that transaction: two stations starting at once do it one after the
// other. The number is the flasher's own ("FLSH" in ASCII).
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(1179406152)";

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta (key text PRIMARY KEY, value text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS boards ("
    " id text PRIMARY KEY,"
    " station text NOT NULL,"
    " run_id text NOT NULL,"
    " slot text NOT NULL,"
    " adapter text NOT NULL,"
    " board bigint NOT NULL,"
    " image_path text NOT NULL,"
    " image_sha256 text NOT NULL,"
    " image_size bigint NOT NULL,"
    " frames_total bigint NOT NULL,"
    " frames_acked bigint NOT NULL,"
    " resends bigint NOT NULL,"
    " result text NOT NULL,"
    " exit_status integer,"
    " signal integer,"
    " started timestamptz NOT NULL,"
    " finished timestamptz NOT NULL,"
    " seconds double precision NOT NULL,"
    " last_diagnostic text NOT NULL,"
    " flasher_version text NOT NULL);"
    "CREATE INDEX IF NOT EXISTS boards_finished ON boards (finished);"
    // A slot's boards, newest last: what a live view asks of each slot.
    "CREATE INDEX IF NOT EXISTS boards_slot ON boards (station, slot, started);"
    "CREATE TABLE IF NOT EXISTS slots ("
    " station text NOT NULL,"
    " slot text NOT NULL,"
    " state text NOT NULL,"
    " board bigint NOT NULL,"
    " frames_acked bigint NOT NULL,"
    " frames_total bigint NOT NULL,"
    " updated timestamptz NOT NULL,"
    " PRIMARY KEY (station, slot));";

// A row's statement that also announces the row, when the statement wrote
// it, with the payload that follows the row's values (none when the
// payload is empty).
std::string announced(const std::string& statement, const char* channel, size_t payload_at) {
  // Piece by piece: GCC 12 at -O3 takes "literal" + a temporary for an
  // overlapping copy (-Wrestrict).
  std::string payload(1, '$');
  payload += std::to_string(payload_at);
  payload += "::text";
  std::string sql = "WITH written AS (";
  sql += statement;
  sql += " RETURNING 1) SELECT pg_notify('";
  sql += channel;
  sql += "', ";
  sql += payload;
  sql += ") FROM written WHERE ";
  sql += payload;
  sql += " <> ''";
  return sql;
}

// The values as libpq's text parameters (null for SQL NULL), each kept in
// `texts`, with `payload` after them.
std::vector<const char*> parameters(const std::vector<BoundValue>& values,
                                    const std::string& payload, std::vector<std::string>& texts) {
  texts.assign(values.size() + 1, "");
  std::vector<const char*> params(values.size() + 1, nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    const BoundValue& v = values[i];
    if (v.kind == BoundValue::Kind::kNull) continue;
    if (v.kind == BoundValue::Kind::kText) texts[i] = v.text;
    if (v.kind == BoundValue::Kind::kInteger) texts[i] = std::to_string(v.integer);
    if (v.kind == BoundValue::Kind::kReal) {
      char real[32];
      snprintf(real, sizeof real, "%.17g", v.real);
      texts[i] = real;
    }
    params[i] = texts[i].c_str();
  }
  texts.back() = payload;
  params.back() = texts.back().c_str();
  return params;
}

// libpq's messages end with a newline and may go on with a hint: the first
// line is the one that says what failed.
std::string first_line(const char* message) {
  std::string m = message != nullptr ? message : "";
  m = m.substr(0, m.find('\n'));
  return m.empty() ? "no answer" : m;
}

void ignore_notice(void*, const char*) {}

// The URI with the password left out, from the user part and from the
// parameters.
std::string without_password(const std::string& uri) {
  const size_t scheme_end = uri.find("://") + 3;
  const size_t authority_end = std::min(uri.find_first_of("/?", scheme_end), uri.size());
  std::string authority = uri.substr(scheme_end, authority_end - scheme_end);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const size_t colon = authority.find(':');
    if (colon < at) authority.erase(colon, at - colon);
  }
  std::string rest = uri.substr(authority_end);
  if (const size_t q = rest.find('?'); q != std::string::npos) {
    std::string kept;
    for (size_t from = q + 1; from <= rest.size();) {
      const size_t end = std::min(rest.find('&', from), rest.size());
      const std::string param = rest.substr(from, end - from);
      if (param.rfind("password=", 0) != 0) kept += (kept.empty() ? "" : "&") + param;
      from = end + 1;
    }
    rest = rest.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  }
  return uri.substr(0, scheme_end) + authority + rest;
}

class PostgresDatabase : public Database {
 public:
  explicit PostgresDatabase(std::string uri) : uri_(std::move(uri)) {
    name_ = without_password(uri_);
    identity_ = name_;
  }

  Ready prepare(std::string& error) override {
    if (conn_ && pq().PQstatus(conn_.get()) == CONNECTION_OK) return Ready::kYes;
    conn_.reset();
    // Later entries win: the URI may set its own time-out and application
    // name, but the text always goes as UTF-8.
    const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname",
                          "client_encoding", nullptr};
    const char* values[] = {kConnectSeconds, "flasher", uri_.c_str(), "UTF8", nullptr};
    ConnectionPtr c(pq().PQconnectdbParams(keys, values, 1));
    if (!c || pq().PQstatus(c.get()) != CONNECTION_OK) {
      error = first_line(c ? pq().PQerrorMessage(c.get()) : "out of memory");
      return Ready::kUnavailable;
    }
    // "relation already exists, skipping" and the like are not for the line.
    pq().PQsetNoticeProcessor(c.get(), ignore_notice, nullptr);
    conn_ = std::move(c);
    // What is committed is announced and seen at once all the same; only a
    // crash of the server can lose it.
    if (!durable_ && !run("SET synchronous_commit = off", {}, error)) return Ready::kUnavailable;
    std::string exists;
    if (!run("BEGIN", {}, error) || !run(kSchemaLock, {}, error) ||
        !run("SELECT to_regclass('meta') IS NOT NULL", {}, error, &exists)) {
      return Ready::kUnavailable;
    }
    std::optional<std::string> stored;
    if (exists == "t") {
      std::string value;
      bool found = false;
      if (!run("SELECT value FROM meta WHERE key = 'schema_version'", {}, error, &value, &found)) {
        return Ready::kUnavailable;
      }
      if (found) stored = value;
    }
    const Ready known = schema_version_check(stored, error);
    if (known != Ready::kYes) {
      conn_.reset();
      return known;
    }
    const std::string ours = std::to_string(kSchemaVersion);
    if (!run(kSchema, {}, error) || !run(version_statement("$").c_str(), {ours.c_str()}, error) ||
        !run("COMMIT", {}, error)) {
      return Ready::kUnavailable;
    }
    return Ready::kYes;
  }

  bool insert(const std::vector<BoardRecord>& rows, std::string& error) override {
    return write(insert_, rows, error);
  }

  bool put_slots(const std::vector<SlotRow>& rows, std::string& error) override {
    return write(upsert_slot_, rows, error);
  }

 private:
  // Runs `statement` for each row with its values and its payload. One row
  // commits by itself; several go in one transaction.
  template <typename Row>
  bool write(const std::string& statement, const std::vector<Row>& rows, std::string& error) {
    if (prepare(error) != Ready::kYes) return false;
    const bool several = rows.size() > 1;
    if (several && !run("BEGIN", {}, error)) return false;
    for (const Row& r : rows) {
      std::vector<std::string> texts;
      const std::vector<const char*> params = parameters(bound_values(r), notify_payload(r), texts);
      if (!run(statement.c_str(), params, error)) return false;
    }
    return !several || run("COMMIT", {}, error);
  }

  // Sends one statement (with its parameters as text, null for SQL NULL;
  // without any, several statements may go at once) and takes its answers.
  // `value`, when given, gets the first column of the first row, and
  // `found` whether there was one. A failure drops the connection.
  bool run(const char* sql, const std::vector<const char*>& params, std::string& error,
           std::string* value = nullptr, bool* found = nullptr) {
    PGconn* c = conn_.get();
    const int sent = params.empty()
                         ? pq().PQsendQuery(c, sql)
                         : pq().PQsendQueryParams(c, sql, static_cast<int>(params.size()), nullptr,
                                                  params.data(), nullptr, nullptr, 0);
    if (sent != 1) return fail(error);
    const Clock::time_point deadline = Clock::now() + kAnswerTime;
    for (;;) {
      const int flushed = pq().PQflush(c);
      if (flushed == 0) break;
      if (flushed < 0 || !wait_for(POLLIN | POLLOUT, deadline, error) ||
          pq().PQconsumeInput(c) != 1) {
        return fail(error);
      }
    }
    bool ok = true;
    if (found != nullptr) *found = false;
    for (;;) {
      while (pq().PQisBusy(c) == 1) {
        if (!wait_for(POLLIN, deadline, error) || pq().PQconsumeInput(c) != 1) return fail(error);
      }
      const ResultPtr r(pq().PQgetResult(c));
      if (!r) break;
      const ExecStatusType status = pq().PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (ok) error = first_line(pq().PQresultErrorMessage(r.get()));
        ok = false;
      } else if (value != nullptr && pq().PQntuples(r.get()) > 0 && pq().PQnfields(r.get()) > 0) {
        *value = pq().PQgetvalue(r.get(), 0, 0);
        if (found != nullptr) *found = true;
      }
    }
    if (!ok) conn_.reset();
    return ok;
  }

  // Waits until the connection's socket is ready for `events`; false with
  // `error` when the deadline passes first.
  bool wait_for(short events, Clock::time_point deadline, std::string& error) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        error = "no answer from the server within " +
                std::to_string(std::chrono::seconds(kAnswerTime).count()) + " s";
        return false;
      }
      pollfd p{pq().PQsocket(conn_.get()), events, 0};
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        error = strerror(errno);
        return false;
      }
    }
  }

  bool fail(std::string& error) {
    if (error.empty()) error = first_line(pq().PQerrorMessage(conn_.get()));
    conn_.reset();
    return false;
  }

  std::string uri_;
  std::string insert_ = announced(insert_statement("$"), "flasher_boards", kBoardColumnCount + 1);
  std::string upsert_slot_ =
      announced(upsert_slot_statement("$"), "flasher_slots", kSlotColumnCount + 1);
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<Database> postgres_database(const std::string& uri, bool& password_in_url,
                                            std::string& error) {
  std::string why;
  if (load_libpq(why) == nullptr) {
    error = "--records: cannot load libpq: " + why;
    return nullptr;
  }
  char* message = nullptr;
  const OptionsPtr options(pq().PQconninfoParse(uri.c_str(), &message));
  if (!options) {
    error = "--records: " + first_line(message != nullptr ? message : "out of memory");
    pq().PQfreemem(message);
    return nullptr;
  }
  password_in_url = false;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') {
      password_in_url = true;
    }
  }
  return std::make_unique<PostgresDatabase>(uri);
}
