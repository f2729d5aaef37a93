// The index's SQLite connection with its cache of prepared statements, and
// the statements its files share. Internal to pc/index; queries go through
// Stmt (stmt.hpp).
//
// A Conn is used by one thread at a time (the pool lends each connection to
// one call).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/error.hpp"
#include "pc/index/index.hpp"

namespace tw::index::detail {

// Statements shared by the index's files. Arrays, so that each has one
// address in every file: prepared statements are cached by that address.
inline constexpr char kBeginImmediate[] = "BEGIN IMMEDIATE";
inline constexpr char kCommit[] = "COMMIT";
// The secondary indexes of media_items, made at every open and again after
// a bulk load.
inline constexpr char kCreateMediaIndexes[] =
    "CREATE INDEX IF NOT EXISTS idx_media_hash_size ON media_items(sha256, file_size);"
    "CREATE INDEX IF NOT EXISTS idx_media_synced_at ON media_items(synced_at DESC, id DESC);";
// Keeps the summary row up to date with each insert (see the schema in
// db.cpp for the other triggers). Made at every open and again after a bulk
// load, which counts its rows once instead.
inline constexpr char kCreateInsertTrigger[] = R"sql(
CREATE TRIGGER IF NOT EXISTS media_summary_insert AFTER INSERT ON media_items BEGIN
  UPDATE media_summary SET total_count = total_count + 1,
    photo_count = photo_count + (NEW.media_type LIKE 'image/%'),
    video_count = video_count + (NEW.media_type LIKE 'video/%'),
    other_count = other_count + NOT (NEW.media_type LIKE 'image/%' OR NEW.media_type LIKE 'video/%')
  WHERE id = 1;
END;
)sql";
// Counts the summary row afresh when it is missing (an index made before
// the summary existed). When the row is there the constant WHERE skips the
// scan, the aggregate yields zeros and OR IGNORE drops them.
inline constexpr char kFillSummary[] =
    "INSERT OR IGNORE INTO media_summary (id, total_count, photo_count, video_count, other_count) "
    "SELECT 1, COUNT(*), COALESCE(SUM(media_type LIKE 'image/%'), 0), COALESCE(SUM(media_type LIKE 'video/%'), 0), "
    "COALESCE(SUM(NOT (media_type LIKE 'image/%' OR media_type LIKE 'video/%')), 0) FROM media_items "
    "WHERE NOT EXISTS (SELECT 1 FROM media_summary WHERE id = 1)";

Error sqlError(sqlite3* db);

// One SQLite connection and the statements prepared on it. Used by one
// thread at a time.
struct Conn {
  sqlite3* DB = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> Stmts;
  bool BulkCache = false;  // the page cache was enlarged for bulk inserts

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { std::ignore = Close(); }  // Close() finalizes even when it fails; nothing is left to report to

  Status Close() {
    for (auto& [sql, stmt] : Stmts) sqlite3_finalize(stmt);
    Stmts.clear();
    if (DB == nullptr) return {};
    sqlite3* d = std::exchange(DB, nullptr);
    if (sqlite3_close(d) != SQLITE_OK) {
      Error err = sqlError(d);
      sqlite3_close_v2(d);
      return Fail(err);
    }
    return {};
  }
};

// Opens (creating if missing) the file at path with the busy timeout set.
Result<std::unique_ptr<Conn>> openConn(const std::string& path);

// Runs a script of statements without parameters; SQLite's message is the
// error.
Status execScript(Conn& conn, const char* sql);

// Ends a transaction that failed part-way. Leaves nothing open: the caller
// already reports the first failure, and a connection whose rollback failed
// is still in a transaction and is closed instead of lent out again.
void rollback(Conn& conn);

}  // namespace tw::index::detail
