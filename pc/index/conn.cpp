// Opening an SQLite connection and ending a failed transaction.
#include "pc/index/conn.hpp"

#include "pc/index/stmt.hpp"

namespace tw::index::detail {

namespace {

constexpr const char* kRollback = "ROLLBACK";

// The file name handed to SQLite. A relative path gets "./" in front so that
// names such as "file:x" or ":memory:" always mean a plain file.
std::string sqliteFileName(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "./" + path;
}

}  // namespace

Error sqlError(sqlite3* db) { return Error::Msg(sqlite3_errmsg(db)); }

Result<std::unique_ptr<Conn>> openConn(const std::string& path) {
  auto conn = std::make_unique<Conn>();
  const int rc = sqlite3_open_v2(sqliteFileName(path).c_str(), &conn->DB,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = conn->DB != nullptr ? sqlError(conn->DB) : Error::Msg(sqlite3_errstr(rc));
    return Fail(err);
  }
  sqlite3_busy_timeout(conn->DB, DB::kBusyTimeoutMs);
  return conn;
}

Status execScript(Conn& conn, const char* sql) {
  char* errmsg = nullptr;
  if (sqlite3_exec(conn.DB, sql, nullptr, nullptr, &errmsg) != SQLITE_OK) {
    Error err = errmsg != nullptr ? Error::Msg(errmsg) : sqlError(conn.DB);
    sqlite3_free(errmsg);
    return Fail(err);
  }
  return {};
}

void rollback(Conn& conn) {
  if (sqlite3_get_autocommit(conn.DB) == 0) std::ignore = runSQL(conn, kRollback);
}

}  // namespace tw::index::detail
