#include "flasher/database_libraries.h"

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace {

template <typename Table>
struct Loaded {
  std::optional<Table> table;
  std::string error;
};

// Loads `soname` for good (its functions may be called until the process
// ends) and fills a table through `fill`, which names each function to
// `find`. No table, with the reason, when the library or a function is
// missing.
template <typename Table, typename Fill>
Loaded<Table> load(const char* soname, Fill fill) {
  Loaded<Table> loaded;
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.error = why != nullptr ? why : std::string(soname) + ": cannot be loaded";
    return loaded;
  }
  Table table;
  const auto find = [&](auto& slot, const char* symbol) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, symbol));
    if (slot == nullptr && loaded.error.empty()) {
      loaded.error = std::string(soname) + ": no " + symbol;
    }
  };
  fill(table, find);
  if (loaded.error.empty()) loaded.table = table;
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
  static const Loaded<Sqlite3Library> loaded = load<Sqlite3Library>(
      "libsqlite3.so.0", [](Sqlite3Library& t, auto find) { SQLITE3_FUNCTIONS(DATABASE_FIND) });
  return table_of(loaded, error);
}

const LibpqLibrary* load_libpq(std::string& error) {
  static const Loaded<LibpqLibrary> loaded = load<LibpqLibrary>(
      "libpq.so.5", [](LibpqLibrary& t, auto find) { LIBPQ_FUNCTIONS(DATABASE_FIND) });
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
