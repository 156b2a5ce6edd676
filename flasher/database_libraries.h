#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <string>

// libsqlite3 and libpq, loaded when --records first needs one of them: a
// flasher run without records does not pay at every start for mapping them
// and what they need in turn (libpq alone brings some twenty libraries).

// clang-format off
#define SQLITE3_FUNCTIONS(X)                                                                 \
  X(sqlite3_open_v2) X(sqlite3_close_v2) X(sqlite3_extended_result_codes)                    \
  X(sqlite3_busy_timeout) X(sqlite3_exec) X(sqlite3_prepare_v2) X(sqlite3_finalize)          \
  X(sqlite3_reset) X(sqlite3_step) X(sqlite3_bind_null) X(sqlite3_bind_text)                 \
  X(sqlite3_bind_text64) X(sqlite3_bind_int64) X(sqlite3_bind_double) X(sqlite3_column_int)  \
  X(sqlite3_column_text) X(sqlite3_errmsg) X(sqlite3_errstr) X(sqlite3_errcode)

#define LIBPQ_FUNCTIONS(X)                                                                   \
  X(PQconninfoParse) X(PQconninfoFree) X(PQfreemem) X(PQconnectdbParams) X(PQstatus)         \
  X(PQerrorMessage) X(PQsetNoticeProcessor) X(PQfinish) X(PQsocket) X(PQsendQuery)           \
  X(PQsendQueryParams) X(PQflush) X(PQconsumeInput) X(PQisBusy) X(PQgetResult)               \
  X(PQresultStatus) X(PQresultErrorMessage) X(PQntuples) X(PQnfields) X(PQgetvalue)          \
  X(PQclear)
// clang-format on

#define DATABASE_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
struct Sqlite3Library {
  SQLITE3_FUNCTIONS(DATABASE_FUNCTION_POINTER)
};
struct LibpqLibrary {
  LIBPQ_FUNCTIONS(DATABASE_FUNCTION_POINTER)
};
#undef DATABASE_FUNCTION_POINTER

// The functions, loaded at the first call; nullptr, with `error`, when the
// library or one of its functions is missing.
const Sqlite3Library* load_sqlite3(std::string& error);
const LibpqLibrary* load_libpq(std::string& error);

// Only once the load has succeeded.
const Sqlite3Library& sqlite3_library();
const LibpqLibrary& libpq_library();
