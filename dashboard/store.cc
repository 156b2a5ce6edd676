/*
 * Chooses the reader for a --records URL by its prefix, and holds the JSON rules that readers
 * share: a column's kind by its name, and the board fields added to a slot's row.
 */
#include "dashboard/store.h"

#include <cstring>

#include "flasher/database.h"

ColumnKind column_kind(const std::string& name) {
  static const char* const kIntegers[] = {"board", "image_size", "frames_total", "frames_acked",
                                          "resends"};
  for (const char* n : kIntegers) {
    if (name == n) return ColumnKind::kInteger;
  }
  if (name == "exit_status" || name == "signal") return ColumnKind::kIntegerOrNull;
  if (name == "seconds") return ColumnKind::kReal;
  return ColumnKind::kText;
}

Json slot_with_boards(Json row, const SlotBoards& boards) {
  row["last_diagnostic"] = boards.last_diagnostic;
  row["boards"] = boards.count;
  return row;
}

std::optional<RecordsReader> open_records(const std::string& url, std::string& error) {
  if (url.rfind("sqlite:", 0) == 0) {
    // Drops the 7 characters of the prefix and keeps the rest as it stands: sqlite:/var/r.db gives
    // /var/r.db, sqlite:r.db the relative r.db.
    const std::string path = url.substr(7);
    if (path.empty() || path == ":memory:") {
      error = "--records wants sqlite:FILE, the file the flasher writes";
      return std::nullopt;
    }
    return sqlite_records(path);
  }
  // The prefix stays on, as libpq takes the whole URI.
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    return postgres_records(url);
  }
  error = "--records wants sqlite:FILE or postgresql://..., not '" + url + "'";
  return std::nullopt;
}
