#include "flasher/database_libraries.h"

#include <optional>
#include <string>

#include "imagelib/sys/late_library.h"

namespace {

template <typename Table>
struct Loaded {
  std::optional<Table> table;
  std::string error;
};

// Fills a table from `lib` through `fill`, which names each function to
// `find`. No table, with the reason, when the library or a function is
// missing. The library stays loaded: its functions may be called until the
// process ends.
template <typename Table, typename Fill>
Loaded<Table> load(LateLibrary& lib, Fill fill) {
  Loaded<Table> loaded;
  Table table;
  fill(table, [&lib](auto& slot, const char* symbol) { lib.find(slot, symbol); });
  if (lib.error().empty()) {
    loaded.table = table;
  } else {
    loaded.error = lib.error();
  }
  return loaded;
}

template <typename Table>
const Table* table_of(const Loaded<Table>& loaded, std::string& error) {
  error = loaded.error;
  return loaded.table ? &*loaded.table : nullptr;
}

#define DATABASE_FIND(name) find(t.name, #name);

}  // namespace

const Sqlite3Library* load_sqlite3(std::string& error) {
  static LateLibrary lib("libsqlite3.so.0");
  static const Loaded<Sqlite3Library> loaded = load<Sqlite3Library>(
      lib, [](Sqlite3Library& t, auto find) { SQLITE3_FUNCTIONS(DATABASE_FIND) });
  return table_of(loaded, error);
}

const LibpqLibrary* load_libpq(std::string& error) {
  static LateLibrary lib("libpq.so.5");
  static const Loaded<LibpqLibrary> loaded =
      load<LibpqLibrary>(lib, [](LibpqLibrary& t, auto find) { LIBPQ_FUNCTIONS(DATABASE_FIND) });
  return table_of(loaded, error);
}

#undef DATABASE_FIND

const Sqlite3Library& sqlite3_library() {
  std::string unused;
  return *load_sqlite3(unused);
}

const LibpqLibrary& libpq_library() {
  std::string unused;
  return *load_libpq(unused);
}
