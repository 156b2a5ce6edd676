#include "flasher/database.h"

#include <cstdio>

const char* const kBoardColumns[kBoardColumnCount] = {
    "id",         "station",      "run_id",          "slot",
    "adapter",    "board",        "image_path",      "image_sha256",
    "image_size", "frames_total", "frames_acked",    "resends",
    "result",     "exit_status",  "signal",          "started",
    "finished",   "seconds",      "last_diagnostic", "flasher_version"};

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

BoundValue optional_integer(const std::optional<int>& n) { return n ? integer(*n) : BoundValue{}; }

BoundValue real(double x) {
  BoundValue v;
  v.kind = BoundValue::Kind::kReal;
  v.real = x;
  return v;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<BoundValue> bound_values(const BoardRecord& r) {
  const auto count = [](uint64_t n) { return integer(static_cast<int64_t>(n)); };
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

std::string insert_statement(const char* marker) {
  std::string columns, values;
  for (size_t i = 0; i < kBoardColumnCount; ++i) {
    columns += std::string(i > 0 ? ", " : "") + kBoardColumns[i];
    values += std::string(i > 0 ? ", " : "") + marker + std::to_string(i + 1);
  }
  return "INSERT INTO boards (" + columns + ") VALUES (" + values + ") ON CONFLICT (id) DO NOTHING";
}

Database::Ready schema_version_check(const std::optional<std::string>& stored, std::string& error) {
  if (!stored) return Database::Ready::kYes;
  // Only the versions this flasher made itself are known to it.
  for (int v = 1; v <= kSchemaVersion; ++v) {
    if (*stored == std::to_string(v)) return Database::Ready::kYes;
  }
  const std::string ours = std::to_string(kSchemaVersion);
  const bool newer = !stored->empty() && stored->size() < 10 &&
                     stored->find_first_not_of("0123456789") == std::string::npos &&
                     std::stoi(*stored) > kSchemaVersion;
  error = newer
              ? "its schema version is " + *stored + ", newer than this flasher's " + ours +
                    ": use a newer flasher"
              : "its schema version '" + *stored + "' is not one this flasher knows (" + ours + ")";
  return Database::Ready::kNewer;
}

std::unique_ptr<Database> database_for(const std::string& url, bool& password_in_url,
                                       std::string& error) {
  password_in_url = false;
  if (starts_with(url, "sqlite:")) return sqlite_database(url.substr(7), error);
  if (starts_with(url, "postgresql://") || starts_with(url, "postgres://")) {
    return postgres_database(url, password_in_url, error);
  }
  error = "--records wants sqlite:FILE or postgresql://..., not '" + url + "'";
  return nullptr;
}
