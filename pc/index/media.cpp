// The media rows: inserting (one or in bulk), deleting, counting, the
// status summary, the recent syncs and the lookup by content.
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "pc/index/index.hpp"
#include "pc/index/pool.hpp"

namespace tw::index {

using namespace detail;

namespace {

constexpr const char* kBulkCacheSize = "PRAGMA cache_size = -16384";  // KiB
constexpr const char* kInsertMedia =
    "INSERT OR IGNORE INTO media_items (device_id, local_asset_id, original_filename, sha256, file_size, "
    "media_type, stored_path, created_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kClearMedia = "DELETE FROM media_items";
constexpr const char* kDeleteByHash = "DELETE FROM media_items WHERE sha256 = ? AND file_size = ?";
constexpr const char* kCountMedia = "SELECT COUNT(*) FROM media_items";
// The summary counts rows per media type by walking the covering index once
// (a handful of groups, no expression per row); photos and videos are told
// apart here, and the latest sync time is one step down its own index.
constexpr const char* kCountByType = "SELECT media_type, COUNT(*) FROM media_items GROUP BY media_type";
constexpr const char* kLatestSynced = "SELECT MAX(synced_at) FROM media_items";
constexpr const char* kRecent =
    "SELECT original_filename, media_type, file_size, COALESCE(created_at, ''), synced_at FROM media_items "
    "ORDER BY synced_at DESC, id DESC LIMIT ?";
constexpr const char* kFindByHash =
    "SELECT device_id, local_asset_id, original_filename, sha256, file_size, media_type, stored_path, created_at "
    "FROM media_items WHERE sha256 = ? AND file_size = ?";

constexpr int kDefaultRecent = 5;
constexpr int kMaxRecent = 20;

Status insertMedia(Conn& conn, const MediaItem& item, const std::string& now) {
  return runSQL(conn, kInsertMedia, item.DeviceID, item.LocalAssetID, item.OriginalFilename, item.SHA256,
                item.FileSize, item.MediaType, item.StoredPath, item.CreatedAt, now);
}

}  // namespace

Status DB::InsertMedia(const MediaItem& item) {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  return insertMedia(lease->conn(), item, pool_->now());
}

Status DB::InsertMediaBatch(std::span<const MediaItem> items) {
  if (items.empty()) return {};
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  Conn& conn = lease->conn();
  // Rows in bulk land at random places of the two digest indexes; with
  // SQLite's default 2 MiB cache most of them miss it once the index outgrows
  // it, which halves the insert rate at 100,000 rows. A connection that
  // writes in bulk keeps a larger cache (only the rebuild does).
  if (!conn.bulkCache) {
    if (auto st = runSQL(conn, kBulkCacheSize); !st) return st;
    conn.bulkCache = true;
  }

  if (auto st = runSQL(conn, kBeginImmediate); !st) return st;
  Status result;
  for (const MediaItem& item : items) {
    result = insertMedia(conn, item, pool_->now());
    if (!result) break;
  }
  // SQLite may already have rolled the transaction back after a hard error.
  if (sqlite3_get_autocommit(conn.db) != 0) return result;
  if (auto st = runSQL(conn, kCommit); !st) {
    rollback(conn);
    if (result) result = st;
  }
  return result;
}

Status DB::ClearMedia() {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  return runSQL(lease->conn(), kClearMedia);
}

Status DB::DeleteMediaByHash(std::string_view sha256, std::int64_t fileSize) {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  return runSQL(lease->conn(), kDeleteByHash, sha256, fileSize);
}

Result<std::int64_t> DB::CountMedia() {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  auto stmt = Stmt::prepare(lease->conn(), kCountMedia);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? stmt->integer(0) : 0;
}

// The summary scans every row, which grows with the index; status is asked
// every two seconds. So each connection keeps its last summary with the
// file's data version, which changes with every commit from any connection
// or process, and reads it again only when the file has changed.
Result<tw::index::SyncSummary> DB::SyncSummary() {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  Conn& conn = lease->conn();
  if (auto st = runSQL(conn, "BEGIN"); !st) return fail(st.error());
  struct EndRead {
    Conn& c;
    ~EndRead() { rollback(c); }
  } end{conn};
  // Reading the schema takes the shared lock, which refreshes the version.
  if (auto st = runSQL(conn, "SELECT COUNT(*) FROM sqlite_master"); !st) return fail(st.error());
  unsigned version = 0;
  if (sqlite3_file_control(conn.db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    conn.summary.reset();
  } else if (conn.summary && conn.summary->first == version) {
    return conn.summary->second;
  }
  tw::index::SyncSummary s;
  auto byType = Stmt::prepare(conn, kCountByType);
  if (!byType) return fail(byType.error());
  for (;;) {
    auto row = byType->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::int64_t n = byType->integer(1);
    const std::string type = byType->text(0);
    const auto prefixed = [&](std::string_view prefix) {
      return type.size() >= prefix.size() && equalFoldAscii(std::string_view(type).substr(0, prefix.size()), prefix);
    };
    s.TotalCount += n;
    // As SQL's LIKE 'image/%': the prefix in any ASCII case.
    if (prefixed("image/")) {
      s.PhotoCount += n;
    } else if (prefixed("video/")) {
      s.VideoCount += n;
    } else {
      s.OtherCount += n;
    }
  }
  auto latest = Stmt::prepare(conn, kLatestSynced);
  if (!latest) return fail(latest.error());
  auto row = latest->step();
  if (!row) return fail(row.error());
  if (*row) s.LatestSyncedAt = latest->text(0);  // NULL on an empty table reads as ""
  conn.summary.emplace(version, s);
  return s;
}

Result<std::vector<RecentSync>> DB::RecentSyncs(int limit) {
  if (limit <= 0) limit = kDefaultRecent;
  if (limit > kMaxRecent) limit = kMaxRecent;
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  auto stmt = Stmt::prepare(lease->conn(), kRecent);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(limit); !st) return fail(st.error());
  std::vector<RecentSync> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(RecentSync{
        .OriginalFilename = stmt->text(0),
        .MediaType = stmt->text(1),
        .FileSize = stmt->integer(2),
        .CreatedAt = stmt->text(3),
        .SyncedAt = stmt->text(4),
    });
  }
  return out;
}

Result<std::optional<MediaItem>> DB::FindByHash(std::string_view sha256, std::int64_t fileSize) {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  auto stmt = Stmt::prepare(lease->conn(), kFindByHash);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(sha256, fileSize); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<MediaItem>();
  return MediaItem{
      .DeviceID = stmt->text(0),
      .LocalAssetID = stmt->text(1),
      .OriginalFilename = stmt->text(2),
      .SHA256 = stmt->text(3),
      .FileSize = stmt->integer(4),
      .MediaType = stmt->text(5),
      .StoredPath = stmt->text(6),
      .CreatedAt = stmt->text(7),
  };
}

}  // namespace tw::index
