#pragma once

// What SQLite itself reads back from a records file, for the tests that
// check the flasher's rows without the flasher's own code.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace test {

// The rows of `sql` on the file at `path`, opened read-only: columns
// between '|', NULL as "NULL". None, with `error` (when given), when the
// file or the statement cannot be opened (not there yet, no such table).
inline std::vector<std::string> sqlite_rows(const std::string& path, const std::string& sql,
                                            std::string* error = nullptr) {
  std::vector<std::string> rows;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* s = nullptr;
  if (opened != SQLITE_OK ||
      sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    if (error != nullptr) *error = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened);
    return rows;
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(s, sqlite3_finalize);
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* v = sqlite3_column_text(s, i);
      if (i > 0) row += '|';
      row += v != nullptr ? reinterpret_cast<const char*>(v) : "NULL";
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace test
