// Opening a DB (the schema, the first connection of its pool) and closing it.
#include <sys/stat.h>

#include "pc/index/index.hpp"
#include "pc/index/pool.hpp"

namespace tw::index {

using namespace detail;

namespace {

// Run at every open; each statement does nothing when its object exists.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS directory_binding (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  token TEXT NOT NULL,
  bound_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS media_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT,
  local_asset_id TEXT,
  original_filename TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  media_type TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  created_at TEXT,
  synced_at TEXT NOT NULL,
  UNIQUE(sha256, file_size)
);
CREATE INDEX IF NOT EXISTS idx_media_hash_size ON media_items(sha256, file_size);
CREATE INDEX IF NOT EXISTS idx_media_synced_at ON media_items(synced_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_media_type_synced_at ON media_items(media_type, synced_at);
)sql";
// The last index covers the status summary (counts by media type and the
// latest sync time), so recomputing it after each upload reads a narrow
// index instead of every row; other readers of the file are unaffected.

}  // namespace

DB::DB(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

DB::~DB() { std::ignore = Close(); }  // callers who want the close error call Close first

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Clock clock) {
  auto conn = openConn(path);
  if (!conn) return Fail(conn.error());
  char* errmsg = nullptr;
  if (sqlite3_exec((*conn)->DB, kSchema, nullptr, nullptr, &errmsg) != SQLITE_OK) {
    Error err = errmsg != nullptr ? Error::Msg(errmsg) : sqlError((*conn)->DB);
    sqlite3_free(errmsg);
    return Fail(err);
  }
  (void)::chmod(path.c_str(), 0600);

  auto pool = std::make_unique<Pool>(path, std::move(clock));
  pool->Idle.push_back(std::move(*conn));
  pool->Open = 1;
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

Status DB::Close() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(pool_->Mu);
    if (pool_->Closed) return {};
    pool_->Closed = true;
    toClose.swap(pool_->Idle);
    pool_->Open -= toClose.size();
  }
  pool_->Freed.notify_all();
  Status result;
  for (auto& conn : toClose) {
    auto st = conn->Close();
    if (!st && result) result = st;
  }
  return result;
}

}  // namespace tw::index
