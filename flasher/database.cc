/*
 * Builds what goes to the records database: the SQL statements, the values bound to them, the JSON
 * payloads of notifications and the verdict on a stored schema version. database_for() picks the
 * back end by the URL's prefix. Statements and values meet only by position, through the order of
 * the column arrays. The caller supplies the placeholder marker, so the statements are not tied to
 * one placeholder style.
 */
#include "flasher/database.h"

#include <cstdio>

// Same order as bound_values(const BoardRecord&): entry i names the column of value i and of
// placeholder i + 1. A column added, moved or removed here needs the same change there.
const char* const kBoardColumns[kBoardColumnCount] = {
    "id",         "station",      "run_id",          "slot",
    "adapter",    "board",        "image_path",      "image_sha256",
    "image_size", "frames_total", "frames_acked",    "resends",
    "result",     "exit_status",  "signal",          "started",
    "finished",   "seconds",      "last_diagnostic", "flasher_version"};

// Station and slot, the key, must stay the first two: upsert_slot_statement() updates from index 2
// on. The order also matches bound_values(const SlotRow&).
const char* const kSlotColumns[kSlotColumnCount] = {
    "station", "slot", "state", "board", "frames_acked", "frames_total", "updated"};

namespace {

BoundValue text(const std::string& s) {
  BoundValue v;
  v.kind = BoundValue::Kind::kText;
  v.text = s;
  return v;
}

BoundValue integer(int64_t n) {
  BoundValue v;
  v.kind = BoundValue::Kind::kInteger;
  v.integer = n;
  return v;
}

// An absent number stays a default BoundValue instead of becoming 0, which would read as a real
// exit status.
BoundValue optional_integer(const std::optional<int>& n) { return n ? integer(*n) : BoundValue{}; }

BoundValue real(double x) {
  BoundValue v;
  v.kind = BoundValue::Kind::kReal;
  v.real = x;
  return v;
}

// Starting at 0, rfind() can match only at the very beginning, so it does not search the rest.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

BoundValue count(uint64_t n) { return integer(static_cast<int64_t>(n)); }

// "INSERT INTO TABLE (COLUMN, ...) VALUES (P1, ...)", each placeholder
// `marker` and its number. Piece by piece: GCC 12 at -O3 takes "literal" + a
// temporary for an overlapping copy (-Wrestrict).
std::string insert_into(const char* table, const char* const* columns, size_t n,
                        const char* marker) {
  // With marker "$" and columns a and b, the end is (a, b) VALUES ($1, $2). Names go in unquoted,
  // so they must be the program's own constants; the data travels as bound values.
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
  }
  sql += ") VALUES (";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ", ";
    sql += marker;
    sql += std::to_string(i + 1);
  }
  sql += ')';
  return sql;
}

// The JSON of `j` when it fits a payload, else empty.
std::string fitting(const Json& j) {
  std::string text = json_text(j, -1);
  // A text of exactly kMaxPayload bytes is already too long. JSON text is never empty, so the
  // empty string can stand for "does not fit".
  return text.size() < kMaxPayload ? text : "";
}

}  // namespace

std::vector<BoundValue> bound_values(const BoardRecord& r) {
  return {text(r.id),
          text(r.station),
          text(r.run_id),
          text(r.slot),
          text(r.adapter),
          count(r.board),
          text(r.image_path),
          text(r.image_sha256),
          count(r.image_size),
          count(r.frames_total),
          count(r.frames_acked),
          count(r.resends),
          text(r.result),
          optional_integer(r.exit_status),
          optional_integer(r.signal),
          text(r.started),
          text(r.finished),
          real(r.seconds),
          text(r.last_diagnostic),
          text(r.flasher_version)};
}

std::vector<BoundValue> bound_values(const SlotRow& r) {
  return {text(r.station),       text(r.slot),          text(r.state),  count(r.board),
          count(r.frames_acked), count(r.frames_total), text(r.updated)};
}

std::string notify_payload(const BoardRecord& r) {
  const std::string whole = fitting(record_json(r));
  if (!whole.empty()) return whole;
  // The longest start of the diagnostic that fits, cut on a whole
  // character (a byte may take up to six in JSON: the search is on the text).
  BoardRecord cut = r;
  const auto payload = [&](size_t n) {
    // UTF-8 continuation bytes have the top bits 10, so n moves back until it stands at the start
    // of a character. In "aé" (61 C3 A9) a cut at 2 would split the é; it moves to 1 and leaves
    // "a".
    while (n > 0 && n < r.last_diagnostic.size() &&
           (static_cast<unsigned char>(r.last_diagnostic[n]) & 0xC0) == 0x80) {
      --n;
    }
    cut.last_diagnostic = r.last_diagnostic.substr(0, n);
    return fitting(record_json(cut));
  };
  // The search keeps a cut at fits within the limit and one at too_long beyond it. The full length
  // starts as too long because the whole record has just failed.
  size_t fits = 0, too_long = r.last_diagnostic.size();
  std::string best = payload(0);
  if (best.empty()) {
    // Even without a diagnostic the record is too long, so only what identifies the board is sent;
    // the result is empty if that does not fit either.
    return fitting({{"id", r.id}, {"station", r.station}, {"slot", r.slot}, {"board", r.board}});
  }
  while (too_long - fits > 1) {
    // The bounds are at least 2 apart, so mid lies strictly between them and each round narrows
    // the range.
    const size_t mid = fits + (too_long - fits) / 2;
    std::string p = payload(mid);
    if (p.empty()) {
      too_long = mid;
    } else {
      fits = mid;
      best = std::move(p);
    }
  }
  return best;
}

std::string notify_payload(const SlotRow& r) {
  const std::string whole = fitting(slot_json(r));
  return !whole.empty() ? whole : fitting({{"station", r.station}, {"slot", r.slot}});
}

std::string insert_statement(const char* marker) {
  std::string sql = insert_into("boards", kBoardColumns, kBoardColumnCount, marker);
  // Inserting a record again under the same id leaves the stored row as it is, so a repeat is
  // harmless.
  sql += " ON CONFLICT (id) DO NOTHING";
  return sql;
}

std::string upsert_slot_statement(const char* marker) {
  std::string sql = insert_into("slots", kSlotColumns, kSlotColumnCount, marker);
  // excluded is the row the INSERT proposed, so an existing slot takes the new values: state =
  // excluded.state, and so on.
  sql += " ON CONFLICT (station, slot) DO UPDATE SET ";
  // Every column but the key.
  for (size_t i = 2; i < kSlotColumnCount; ++i) {
    if (i > 2) sql += ", ";
    sql += kSlotColumns[i];
    sql += " = excluded.";
    sql += kSlotColumns[i];
  }
  return sql;
}

std::string version_statement(const char* marker) {
  std::string sql = "INSERT INTO meta (key, value) VALUES ('schema_version', ";
  // The placeholder's number opens the next literal: "$" becomes "$1". The WHERE there avoids
  // rewriting a version that is already equal.
  sql += marker;
  sql +=
      "1) ON CONFLICT (key) DO UPDATE SET value = excluded.value WHERE meta.value <> "
      "excluded.value";
  return sql;
}

Database::Ready schema_version_check(const std::optional<std::string>& stored, std::string& error) {
  if (!stored) return Database::Ready::kYes;
  // Only the versions this flasher made itself are known to it.
  for (int v = 1; v <= kSchemaVersion; ++v) {
    // Compared as text, so "01" is not taken for version 1.
    if (*stored == std::to_string(v)) return Database::Ready::kYes;
  }
  const std::string ours = std::to_string(kSchemaVersion);
  // At most nine digits, so the value fits an int and std::stoi cannot throw; the digit test must
  // come before it. Longer numbers get the second message.
  const bool newer = !stored->empty() && stored->size() < 10 &&
                     stored->find_first_not_of("0123456789") == std::string::npos &&
                     std::stoi(*stored) > kSchemaVersion;
  error = newer
              ? "its schema version is " + *stored + ", newer than this flasher's " + ours +
                    ": use a newer flasher"
              : "its schema version '" + *stored + "' is not one this flasher knows (" + ours + ")";
  // Also returned for a version that is unknown rather than newer; only the message tells them
  // apart.
  return Database::Ready::kNewer;
}

std::unique_ptr<Database> database_for(const std::string& url, bool& password_in_url,
                                       std::string& error) {
  password_in_url = false;
  // Drops the 7 characters of "sqlite:", so "sqlite:a.db" opens a.db.
  if (starts_with(url, "sqlite:")) return sqlite_database(url.substr(7), error);
  if (starts_with(url, "postgresql://") || starts_with(url, "postgres://")) {
    return postgres_database(url, password_in_url, error);
  }
  error = "--records wants sqlite:FILE or postgresql://..., not '" + url + "'";
  return nullptr;
}
