// The media rows: inserting (one or in bulk), deleting, counting, the
// status summary, the recent syncs and the lookup by content.
#include <optional>
#include <string>
#include <utility>

#include "pc/index/index.hpp"
#include "pc/index/pool.hpp"
#include "pc/index/stmt.hpp"

namespace tw::index {

using namespace detail;

namespace {

constexpr const char* kBulkCacheSize = "PRAGMA cache_size = -16384";  // KiB
#define TW_INSERT_MEDIA_HEAD                                                                             \
  "INSERT OR IGNORE INTO media_items (device_id, local_asset_id, original_filename, sha256, file_size, " \
  "media_type, stored_path, created_at, synced_at) VALUES "
#define TW_MEDIA_VALUES "(?, ?, ?, ?, ?, ?, ?, ?, ?)"
constexpr const char* kInsertMedia = TW_INSERT_MEDIA_HEAD TW_MEDIA_VALUES;
constexpr int kMediaColumns = 9;
// Rows per INSERT statement in a batch. Each statement costs a pass through
// the statement's set-up and an update of the row id counter
// (AUTOINCREMENT), whatever its rows: 32 rows share them (288 parameters,
// far below SQLite's limit of 32,766).
constexpr std::size_t kRowsPerInsert = 32;

// The INSERT of kRowsPerInsert rows. Built once; its address keys the
// statement cache.
const char* insertMediaRowsSQL() {
  static const std::string kSQL = [] {
    std::string s = TW_INSERT_MEDIA_HEAD;
    for (std::size_t i = 0; i < kRowsPerInsert; ++i) {
      if (i > 0) s += ", ";
      s += TW_MEDIA_VALUES;
    }
    return s;
  }();
  return kSQL.c_str();
}
#undef TW_MEDIA_VALUES
#undef TW_INSERT_MEDIA_HEAD
// The summary row goes too: a load that never ends leaves it to the next
// Open to count, with the indexes and the trigger made again there.
constexpr const char* kBeginBulk =
    "BEGIN IMMEDIATE; DROP INDEX IF EXISTS idx_media_hash_size; DROP INDEX IF EXISTS idx_media_synced_at; "
    "DROP TRIGGER IF EXISTS media_summary_insert; DELETE FROM media_summary; COMMIT";
constexpr const char* kDeleteSummary = "DELETE FROM media_summary";
constexpr const char* kClearMedia = "DELETE FROM media_items";
constexpr const char* kDeleteByHash = "DELETE FROM media_items WHERE sha256 = ? AND file_size = ?";
constexpr const char* kCountMedia = "SELECT COUNT(*) FROM media_items";
// The counts come from the row the triggers keep; the latest sync time is
// one step down the synced_at index.
constexpr const char* kReadSummary =
    "SELECT total_count, photo_count, video_count, other_count, (SELECT MAX(synced_at) FROM media_items) "
    "FROM media_summary WHERE id = 1";
constexpr const char* kRecent =
    "SELECT original_filename, media_type, file_size, COALESCE(created_at, ''), synced_at, stored_path "
    "FROM media_items ORDER BY synced_at DESC, id DESC LIMIT ?";
constexpr const char* kFindByHash =
    "SELECT device_id, local_asset_id, original_filename, sha256, file_size, media_type, stored_path, created_at "
    "FROM media_items WHERE sha256 = ? AND file_size = ?";

constexpr int kDefaultRecent = 5;
constexpr int kMaxRecent = 20;

Status insertMedia(Conn& conn, const MediaItem& item, const std::string& now) {
  return runSQL(conn, kInsertMedia, item.DeviceID, item.LocalAssetID, item.OriginalFilename, item.SHA256,
                item.FileSize, item.MediaType, item.StoredPath, item.CreatedAt, now);
}

// Inserts items (kRowsPerInsert of them) in one statement. A statement that
// fails leaves none of its rows, so they are tried again one at a time: the
// rows before the failing one go in, as with single inserts.
Status insertMediaRows(Conn& conn, std::span<const MediaItem> items, const std::string& now) {
  Status st = [&]() -> Status {
    TW_ASSIGN_OR_RETURN(Stmt stmt, Stmt::Prepare(conn, insertMediaRowsSQL()));
    int first = 1;
    for (const MediaItem& item : items) {
      TW_RETURN_IF_ERROR(stmt.BindAt(first, item.DeviceID, item.LocalAssetID, item.OriginalFilename, item.SHA256,
                                     item.FileSize, item.MediaType, item.StoredPath, item.CreatedAt, now));
      first += kMediaColumns;
    }
    return stmt.Run();
  }();
  // After a hard error SQLite may have rolled the whole transaction back.
  if (st || sqlite3_get_autocommit(conn.DB) != 0) return st;
  for (const MediaItem& item : items) TW_RETURN_IF_ERROR(insertMedia(conn, item, now));
  return {};
}

// The rows of one batch in one transaction (see InsertMediaBatch).
Status insertBatch(Conn& conn, std::span<const MediaItem> items, const std::string& now) {
  TW_RETURN_IF_ERROR(runSQL(conn, kBeginImmediate));
  Status result;
  std::size_t done = 0;
  for (; result && items.size() - done >= kRowsPerInsert; done += kRowsPerInsert) {
    result = insertMediaRows(conn, items.subspan(done, kRowsPerInsert), now);
  }
  for (; result && done < items.size(); ++done) result = insertMedia(conn, items[done], now);
  // SQLite may already have rolled the transaction back after a hard error.
  if (sqlite3_get_autocommit(conn.DB) != 0) return result;
  if (auto st = runSQL(conn, kCommit); !st) {
    rollback(conn);
    if (result) result = st;
  }
  return result;
}

}  // namespace

Status DB::InsertMedia(const MediaItem& item) {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  return insertMedia(lease.Conn(), item, pool_->Now());
}

Status DB::InsertMediaBatch(std::span<const MediaItem> items) {
  if (items.empty()) return {};
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  Conn& conn = lease.Conn();
  // Rows in bulk land at random places of the two digest indexes; with
  // SQLite's default 2 MiB cache most of them miss it once the index outgrows
  // it, which halves the insert rate at 100,000 rows. A connection that
  // writes in bulk keeps a larger cache (only the rebuild does).
  if (!conn.BulkCache) {
    TW_RETURN_IF_ERROR(runSQL(conn, kBulkCacheSize));
    conn.BulkCache = true;
  }

  return insertBatch(conn, items, pool_->Now());  // one time for the rows of one commit
}

Status DB::BeginBulkLoad() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  Conn& conn = lease.Conn();
  if (auto st = execScript(conn, kBeginBulk); !st) {
    rollback(conn);
    return st;
  }
  return {};
}

Status DB::EndBulkLoad() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  Conn& conn = lease.Conn();
  // A summary read during the load may have counted some of it: count anew.
  for (const char* sql :
       {kBeginImmediate, kCreateMediaIndexes, kCreateInsertTrigger, kDeleteSummary, kFillSummary, kCommit}) {
    if (auto st = execScript(conn, sql); !st) {
      rollback(conn);
      return st;
    }
  }
  return {};
}

Status DB::ClearMedia() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  return runSQL(lease.Conn(), kClearMedia);
}

Status DB::DeleteMediaByHash(std::string_view sha256, std::int64_t fileSize) {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  return runSQL(lease.Conn(), kDeleteByHash, sha256, fileSize);
}

Result<std::int64_t> DB::CountMedia() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(lease.Conn(), kCountMedia));
  TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
  return row ? stmt.Integer(0) : 0;
}

Result<tw::index::SyncSummary> DB::SyncSummary() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  Conn& conn = lease.Conn();
  // The row is made at every open; should a tool have deleted it, one
  // recount puts it back.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(conn, kReadSummary));
      TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
      if (row) {
        return tw::index::SyncSummary{
            .TotalCount = stmt.Integer(0),
            .PhotoCount = stmt.Integer(1),
            .VideoCount = stmt.Integer(2),
            .OtherCount = stmt.Integer(3),
            .LatestSyncedAt = stmt.Text(4),  // NULL on an empty table reads as ""
        };
      }
    }
    TW_RETURN_IF_ERROR(runSQL(conn, kFillSummary));
  }
  return Fail(Error::Msg("status summary row is missing"));
}

Result<std::vector<RecentSync>> DB::RecentSyncs(int limit) {
  if (limit <= 0) limit = kDefaultRecent;
  if (limit > kMaxRecent) limit = kMaxRecent;
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(lease.Conn(), kRecent));
  TW_RETURN_IF_ERROR(stmt.Bind(limit));
  std::vector<RecentSync> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
    if (!row) break;
    out.push_back(RecentSync{
        .OriginalFilename = stmt.Text(0),
        .MediaType = stmt.Text(1),
        .FileSize = stmt.Integer(2),
        .CreatedAt = stmt.Text(3),
        .SyncedAt = stmt.Text(4),
        .StoredPath = stmt.Text(5),
    });
  }
  return out;
}

Result<std::optional<MediaItem>> DB::FindByHash(std::string_view sha256, std::int64_t fileSize) {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(lease.Conn(), kFindByHash));
  TW_RETURN_IF_ERROR(stmt.Bind(sha256, fileSize));
  TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
  if (!row) return std::optional<MediaItem>();
  return MediaItem{
      .DeviceID = stmt.Text(0),
      .LocalAssetID = stmt.Text(1),
      .OriginalFilename = stmt.Text(2),
      .SHA256 = stmt.Text(3),
      .FileSize = stmt.Integer(4),
      .MediaType = stmt.Text(5),
      .StoredPath = stmt.Text(6),
      .CreatedAt = stmt.Text(7),
  };
}

}  // namespace tw::index
