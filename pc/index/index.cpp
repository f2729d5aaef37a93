#include "pc/index/index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"

namespace tw::index {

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

constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
constexpr const char* kBulkCacheSize = "PRAGMA cache_size = -16384";  // KiB
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

constexpr const char* kSelectBinding = "SELECT device_id, device_name FROM directory_binding WHERE id = 1";
constexpr const char* kUpsertBinding =
    "INSERT INTO directory_binding (id, device_id, device_name, token, bound_at) VALUES (1, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, device_name = excluded.device_name, "
    "token = excluded.token, bound_at = excluded.bound_at";
constexpr const char* kDeleteBinding = "DELETE FROM directory_binding WHERE id = 1";
constexpr const char* kSelectToken = "SELECT token FROM directory_binding WHERE id = 1 AND device_id = ?";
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

Error sqlError(sqlite3* db) { return Error::msg(sqlite3_errmsg(db)); }

// One SQLite connection and the statements prepared on it. Used by one
// thread at a time.
struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;
  // The last summary read on this connection and the file's data version
  // it was read at (see DB::SyncSummary).
  std::optional<std::pair<unsigned, tw::index::SyncSummary>> summary;
  bool bulkCache = false;  // the page cache was enlarged for bulk inserts

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { std::ignore = close(); }  // close() finalizes even when it fails; nothing is left to report to

  Status close() {
    for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
    stmts.clear();
    if (db == nullptr) return {};
    sqlite3* d = std::exchange(db, nullptr);
    if (sqlite3_close(d) != SQLITE_OK) {
      Error err = sqlError(d);
      sqlite3_close_v2(d);
      return fail(err);
    }
    return {};
  }
};

// The file name handed to SQLite. A relative path gets "./" in front so that
// names such as "file:x" or ":memory:" always mean a plain file.
std::string sqliteFileName(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "./" + path;
}

Result<std::unique_ptr<Conn>> openConn(const std::string& path) {
  auto conn = std::make_unique<Conn>();
  const int rc = sqlite3_open_v2(sqliteFileName(path).c_str(), &conn->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = conn->db != nullptr ? sqlError(conn->db) : Error::msg(sqlite3_errstr(rc));
    return fail(err);
  }
  sqlite3_busy_timeout(conn->db, DB::kBusyTimeoutMs);
  return conn;
}

// A cached statement in use; reset and unbound when it goes out of scope, so
// that no read lock outlives the call.
class Stmt {
 public:
  static Result<Stmt> prepare(Conn& conn, const char* sql) {
    auto it = conn.stmts.find(sql);
    if (it == conn.stmts.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(conn.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        return fail(sqlError(conn.db));
      }
      it = conn.stmts.emplace(sql, s).first;
    }
    return Stmt(conn.db, it->second);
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
  Status bind(const Args&... args) {
    int i = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bindOne(++i, args) : rc), ...);
    if (rc != SQLITE_OK) return fail(sqlError(db_));
    return {};
  }

  // True with a row, false when done.
  Result<bool> step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlError(db_));
  }

  // Steps to the end of a statement that returns no rows.
  Status run() {
    for (;;) {
      auto more = step();
      if (!more) return fail(more.error());
      if (!*more) return {};
    }
  }

  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }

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
  auto stmt = Stmt::prepare(conn, sql);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(args...); !st) return st;
  return stmt->run();
}

// Ends a transaction that failed part-way. Leaves nothing open: the caller
// already reports the first failure, and a connection whose rollback failed
// is still in a transaction and is closed instead of lent out again.
void rollback(Conn& conn) {
  if (sqlite3_get_autocommit(conn.db) == 0) std::ignore = runSQL(conn, kRollback);
}

Status insertMedia(Conn& conn, const MediaItem& item, const std::string& now) {
  return runSQL(conn, kInsertMedia, item.DeviceID, item.LocalAssetID, item.OriginalFilename, item.SHA256,
                item.FileSize, item.MediaType, item.StoredPath, item.CreatedAt, now);
}

}  // namespace

struct DB::Pool {
  Pool(std::string p, Clock c) : path(std::move(p)), clock(std::move(c)) {}

  const std::string path;
  const Clock clock;

  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Conn>> idle;
  std::size_t open = 0;  // idle and lent out
  bool closed = false;

  // A connection lent to one call and given back to the pool when it ends.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;  // the moved-from lease gives nothing back
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_ != nullptr) pool_->release(std::move(conn_));
    }
    Conn& conn() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Lends a connection for one call: an idle one, else a new one while fewer
  // than kMaxConnections are open, else the next one given back. Fails with
  // ErrClosed once the pool is closed, or with SQLite's error when a new
  // connection cannot be opened.
  Result<Lease> lease() {
    std::unique_lock lock(mu);
    freed.wait(lock, [&] { return closed || !idle.empty() || open < kMaxConnections; });
    if (closed) return fail(ErrClosed);
    if (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      return Lease(*this, std::move(conn));
    }
    ++open;
    lock.unlock();
    auto conn = openConn(path);
    if (!conn) {
      lock.lock();
      --open;
      freed.notify_one();
      return fail(conn.error());
    }
    return Lease(*this, std::move(*conn));
  }

  void release(std::unique_ptr<Conn> conn) {
    // A connection left inside a transaction is not lent out again.
    if (sqlite3_get_autocommit(conn->db) == 0) {
      rollback(*conn);
      if (sqlite3_get_autocommit(conn->db) == 0) conn.reset();
    }
    std::lock_guard lock(mu);
    if (closed || conn == nullptr) {
      --open;
      conn.reset();  // closes it
    } else {
      idle.push_back(std::move(conn));
    }
    freed.notify_one();
  }

  std::string now() const { return formatRFC3339(clock()); }
};

DB::DB(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

DB::~DB() { std::ignore = Close(); }  // callers who want the close error call Close first

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Clock clock) {
  auto conn = openConn(path);
  if (!conn) return fail(conn.error());
  char* errmsg = nullptr;
  if (sqlite3_exec((*conn)->db, kSchema, nullptr, nullptr, &errmsg) != SQLITE_OK) {
    Error err = errmsg != nullptr ? Error::msg(errmsg) : sqlError((*conn)->db);
    sqlite3_free(errmsg);
    return fail(err);
  }
  (void)::chmod(path.c_str(), 0600);

  auto pool = std::make_unique<Pool>(path, std::move(clock));
  pool->idle.push_back(std::move(*conn));
  pool->open = 1;
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

Status DB::Close() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    toClose.swap(pool_->idle);
    pool_->open -= toClose.size();
  }
  pool_->freed.notify_all();
  Status result;
  for (auto& conn : toClose) {
    auto st = conn->close();
    if (!st && result) result = st;
  }
  return result;
}

Status DB::BindDevice(std::string_view deviceID, std::string_view deviceName, std::string_view token) {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  Conn& conn = lease->conn();

  if (auto st = runSQL(conn, kBeginImmediate); !st) return st;
  auto result = [&]() -> Status {
    auto stmt = Stmt::prepare(conn, kSelectBinding);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row && stmt->text(0) != deviceID) return fail(ErrTargetAlreadyBound);
    return runSQL(conn, kUpsertBinding, deviceID, deviceName, token, pool_->now());
  }();
  if (result) result = runSQL(conn, kCommit);
  if (!result) rollback(conn);
  return result;
}

Status DB::ResetBinding() {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  return runSQL(lease->conn(), kDeleteBinding);
}

Result<std::optional<tw::index::Binding>> DB::Binding() {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  auto stmt = Stmt::prepare(lease->conn(), kSelectBinding);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<tw::index::Binding>();
  return tw::index::Binding{.DeviceID = stmt->text(0), .DeviceName = stmt->text(1)};
}

Result<std::string> DB::DeviceToken(std::string_view deviceID) {
  auto lease = pool_->lease();
  if (!lease) return fail(lease.error());
  auto stmt = Stmt::prepare(lease->conn(), kSelectToken);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(deviceID); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::string();
  return stmt->text(0);
}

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
