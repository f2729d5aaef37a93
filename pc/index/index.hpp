// The per-directory media index: an SQLite file inside the target directory
// that records the bound phone and one row per received file.
//
// A DB is safe for concurrent use from any number of threads. It keeps a
// small pool of SQLite connections (opened on demand, at most kMaxConnections,
// each with a 5 s busy timeout and its own cache of prepared statements);
// every call borrows one connection for its statements and gives it back.
// The file stays a plain SQLite database in the default rollback-journal
// mode, so any SQLite tool can open it.
//
// Times written (bound_at, synced_at) are UTC RFC 3339 whole seconds with Z
// from the clock given to Open, so comparing them as text orders them in time.
// Every statement takes its values as bound parameters. Errors from SQLite or
// the file system are returned with SQLite's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"

namespace tw::index {

// BindDevice: a different device is already bound to this directory.
inline constexpr ErrorKind ErrTargetAlreadyBound{"target already bound"};
// Any call after Close.
inline constexpr ErrorKind ErrClosed{"database is closed"};

struct Binding {
  std::string DeviceID{};
  std::string DeviceName{};
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct MediaItem {
  std::string DeviceID{};
  std::string LocalAssetID{};
  std::string OriginalFilename{};
  std::string SHA256{};
  std::int64_t FileSize = 0;
  std::string MediaType{};
  std::string StoredPath{};
  std::string CreatedAt{};
  friend bool operator==(const MediaItem&, const MediaItem&) = default;
};

struct RecentSync {
  std::string OriginalFilename{};
  std::string MediaType{};
  std::int64_t FileSize = 0;
  std::string CreatedAt{};
  std::string SyncedAt{};
  std::string StoredPath{};  // where the file was stored (absolute)
  friend bool operator==(const RecentSync&, const RecentSync&) = default;
};

struct SyncSummary {
  std::int64_t TotalCount = 0;
  std::int64_t PhotoCount = 0;  // media_type LIKE 'image/%' (ASCII case ignored)
  std::int64_t VideoCount = 0;  // media_type LIKE 'video/%'
  std::int64_t OtherCount = 0;  // neither, "imported" included
  std::string LatestSyncedAt{};  // empty when there are no rows
  friend bool operator==(const SyncSummary&, const SyncSummary&) = default;
};

class DB {
 public:
  static constexpr std::size_t kMaxConnections = 4;
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens (creating if missing) the database at path, runs the schema
  // script and sets the file's mode to 0600 (a failure of that is ignored).
  // A file that is not an SQLite database fails here.
  static Result<std::shared_ptr<DB>> Open(const std::string& path, Clock clock = SystemNow);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the pool. Connections still in use by other calls close when
  // those calls finish; every later call fails with ErrClosed.
  Status Close();

  // Binds the directory to deviceID, or renews the binding of that same
  // device (new name, token and bound_at). Check and write run in one
  // IMMEDIATE transaction, so of two devices pairing at once only one wins;
  // the other gets ErrTargetAlreadyBound.
  //
  // token is stored exactly as given. Callers store a digest of the device
  // token (its SHA-256 in hex), never the token itself.
  Status BindDevice(std::string_view deviceID, std::string_view deviceName, std::string_view token);

  Status ResetBinding();

  // The current binding, or nothing when the directory is not bound.
  Result<std::optional<tw::index::Binding>> Binding();

  // The stored token (digest) of deviceID, or "" when that device is not
  // the bound one.
  Result<std::string> DeviceToken(std::string_view deviceID);

  // INSERT OR IGNORE: a row with the same (sha256, file_size) stays as it
  // was and no error is returned. synced_at is now.
  Status InsertMedia(const MediaItem& item);

  // Inserts the items in order inside one transaction. On the first failing
  // insert the rows inserted before it are committed and that error is
  // returned; items after it are not tried.
  Status InsertMediaBatch(std::span<const MediaItem> items);

  Status ClearMedia();
  Status DeleteMediaByHash(std::string_view sha256, std::int64_t fileSize);
  Result<std::int64_t> CountMedia();

  Result<tw::index::SyncSummary> SyncSummary();

  // Newest first (synced_at, then row id, descending). A limit <= 0 means 5;
  // a limit above 20 means 20.
  Result<std::vector<RecentSync>> RecentSyncs(int limit);

  // The row with this digest and size, or nothing.
  Result<std::optional<MediaItem>> FindByHash(std::string_view sha256, std::int64_t fileSize);

 private:
  struct Pool;
  explicit DB(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace tw::index
