// SQLite's connection and statement as owned handles, and the few calls the record makes through
// them; failures become std::runtime_error with SQLite's own message.
#ifndef SWARMLINK_SIM_RECORD_SQLITE_HANDLE_H
#define SWARMLINK_SIM_RECORD_SQLITE_HANDLE_H

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace swarmlink::sim::sqlite {

struct CloseDatabase {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

[[noreturn]] inline void fail(sqlite3 *db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

inline Database open(const std::string &path, int flags) {
  sqlite3 *raw = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (status != SQLITE_OK) fail(db.get(), path);
  // A reader beside a writer (the live view, a script during a run) waits briefly for a lock
  // instead of failing at once.
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

inline void exec(sqlite3 *db, std::string_view sql) {
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

inline Statement prepare(sqlite3 *db, std::string_view sql) {
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK)
    fail(db, sql);
  return Statement(raw);
}

// Steps a statement that returns no rows, then resets it for the next use.
inline void run(sqlite3 *db, sqlite3_stmt *statement) {
  const int status = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (status != SQLITE_DONE) fail(db, sqlite3_sql(statement));
}

inline void bindText(sqlite3_stmt *s, int column, std::string_view text) {
  sqlite3_bind_text(s, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

template <class T> void bindOptional(sqlite3_stmt *s, int column, const std::optional<T> &value) {
  if (!value) {
    sqlite3_bind_null(s, column);
  } else if constexpr (std::is_floating_point_v<T>) {
    sqlite3_bind_double(s, column, static_cast<double>(*value));
  } else {
    sqlite3_bind_int64(s, column, static_cast<sqlite3_int64>(*value));
  }
}

inline std::optional<double> columnDouble(sqlite3_stmt *s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, column);
}

inline std::optional<std::int64_t> columnInt(sqlite3_stmt *s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, column);
}

inline std::string columnText(sqlite3_stmt *s, int column) {
  const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

} // namespace swarmlink::sim::sqlite

#endif
