// The statement wrapper every query of the index goes through. Internal to
// pc/index.
//
// A Stmt is used by the thread that holds its Conn and must not outlive it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "pc/index/conn.hpp"

namespace tw::index::detail {

// A cached statement in use; reset and unbound when it goes out of scope, so
// that no read lock outlives the call.
class Stmt {
 public:
  static Result<Stmt> Prepare(Conn& conn, const char* sql) {
    auto it = conn.Stmts.find(sql);
    if (it == conn.Stmts.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(conn.DB, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        return Fail(sqlError(conn.DB));
      }
      it = conn.Stmts.emplace(sql, s).first;
    }
    return Stmt(conn.DB, it->second);
  }

  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  template <class... Args>
  Status Bind(const Args&... args) {
    return BindAt(1, args...);
  }

  // Binds args to the parameters first, first + 1, ... (a statement of
  // several rows binds each row's values after the rows before it).
  template <class... Args>
  Status BindAt(int first, const Args&... args) {
    int i = first - 1;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bindOne(++i, args) : rc), ...);
    if (rc != SQLITE_OK) return Fail(sqlError(db_));
    return {};
  }

  // True with a row, false when done.
  Result<bool> Step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(sqlError(db_));
  }

  // Steps to the end of a statement that returns no rows.
  Status Run() {
    for (;;) {
      TW_ASSIGN_OR_RETURN(const bool more, Step());
      if (!more) return {};
    }
  }

  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::int64_t Integer(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}

  int bindOne(int i, std::string_view v) {
    // A null data pointer would bind SQL NULL; the index never stores NULL.
    const char* data = v.data() != nullptr ? v.data() : "";
    return sqlite3_bind_text64(s_, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  int bindOne(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v); }
  int bindOne(int i, int v) { return sqlite3_bind_int64(s_, i, v); }

  sqlite3* db_;
  sqlite3_stmt* s_;
};

template <class... Args>
Status runSQL(Conn& conn, const char* sql, const Args&... args) {
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(conn, sql));
  TW_RETURN_IF_ERROR(stmt.Bind(args...));
  return stmt.Run();
}

}  // namespace tw::index::detail
