// Opening a DB (the schema, the first connection of its pool) and closing it.

#include "pc/index/index.hpp"
#include "pc/index/pool.hpp"

namespace tw::index {

using namespace detail;

namespace {

// Run at every open, in one transaction; each statement does nothing when
// its object exists.
//
// media_summary holds the status counts in one row, kept up to date by the
// triggers with every insert, delete and change of type from any writer
// (SQLite tools included), so reading the summary costs the same at a
// million rows as at ten. Its LIKE tests are the ones a full recount uses
// (ASCII case ignored). An index file made before the table existed gets
// it filled once, here, by one recount.
constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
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
DROP INDEX IF EXISTS idx_media_type_synced_at;
CREATE TABLE IF NOT EXISTS media_summary (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  total_count INTEGER NOT NULL,
  photo_count INTEGER NOT NULL,
  video_count INTEGER NOT NULL,
  other_count INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS media_summary_delete AFTER DELETE ON media_items BEGIN
  UPDATE media_summary SET total_count = total_count - 1,
    photo_count = photo_count - (OLD.media_type LIKE 'image/%'),
    video_count = video_count - (OLD.media_type LIKE 'video/%'),
    other_count = other_count - NOT (OLD.media_type LIKE 'image/%' OR OLD.media_type LIKE 'video/%')
  WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS media_summary_update AFTER UPDATE OF media_type ON media_items BEGIN
  UPDATE media_summary SET
    photo_count = photo_count - (OLD.media_type LIKE 'image/%') + (NEW.media_type LIKE 'image/%'),
    video_count = video_count - (OLD.media_type LIKE 'video/%') + (NEW.media_type LIKE 'video/%'),
    other_count = other_count - NOT (OLD.media_type LIKE 'image/%' OR OLD.media_type LIKE 'video/%')
                              + NOT (NEW.media_type LIKE 'image/%' OR NEW.media_type LIKE 'video/%')
  WHERE id = 1;
END;
CREATE TABLE IF NOT EXISTS library_checks (
  id INTEGER PRIMARY KEY CHECK (id IN (1, 2)),
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL,
  last_id INTEGER NOT NULL,
  total INTEGER NOT NULL,
  intact INTEGER NOT NULL,
  changed INTEGER NOT NULL,
  missing INTEGER NOT NULL,
  unreadable INTEGER NOT NULL,
  unindexed INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS library_check_problems (
  check_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (check_id, seq)
);
)sql";
// library_checks row 1 is the last finished check, row 2 one under way;
// library_check_problems holds the problem files of each, by check id.

}  // namespace

DB::DB(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

DB::~DB() { std::ignore = Close(); }  // callers who want the close error call Close first

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Clock clock, fsys::Env& fs) {
  TW_ASSIGN_OR_RETURN(auto conn, openConn(path));
  Conn& c = *conn;
  for (const char* sql : {kSchema, kCreateMediaIndexes, kCreateInsertTrigger, kFillSummary, kCommit}) {
    if (auto st = execScript(c, sql); !st) {
      rollback(c);
      return Fail(st.error());
    }
  }
  std::ignore = fs.Chmod(path, 0600);

  auto pool = std::make_unique<Pool>(path, std::move(clock));
  pool->Idle.push_back(std::move(conn));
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
