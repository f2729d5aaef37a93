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
#include "pc/fsys/env.hpp"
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

// A row as the library check reads it.
struct MediaRow {
  std::int64_t ID = 0;
  std::string OriginalFilename{};
  std::string SHA256{};
  std::int64_t FileSize = 0;
  std::string StoredPath{};
  friend bool operator==(const MediaRow&, const MediaRow&) = default;
};

// One file a library check found wrong.
struct CheckProblem {
  std::string Kind{};  // "changed", "missing", "unreadable" or "unindexed"
  std::string Name{};  // the file's path (a row's stored path, or the unindexed file's)
  friend bool operator==(const CheckProblem&, const CheckProblem&) = default;
};

// Problems kept with a check's result: enough for the owner to act on a
// few bad files; the counts stay exact beyond it.
inline constexpr std::size_t kMaxCheckProblems = 100;

// The state of a library check: every row's file hashed again and compared
// with its row, then the folder's files without a row.
struct LibraryCheck {
  std::string StartedAt{};   // UTC RFC 3339, whole seconds
  std::string FinishedAt{};  // empty while under way (or interrupted)
  std::int64_t LastID = 0;   // every row up to this id has been checked
  std::int64_t Total = 0;    // rows when the check started, for progress
  std::int64_t Intact = 0;
  std::int64_t Changed = 0;
  std::int64_t Missing = 0;
  std::int64_t Unreadable = 0;
  std::int64_t Unindexed = 0;
  std::vector<CheckProblem> Problems{};  // the first kMaxCheckProblems, in the order found
  std::int64_t Checked() const { return Intact + Changed + Missing + Unreadable; }
  friend bool operator==(const LibraryCheck&, const LibraryCheck&) = default;
};

class DB {
 public:
  static constexpr std::size_t kMaxConnections = 4;
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens (creating if missing) the database at path, runs the schema
  // script and sets the file's mode to 0600 through fs (a failure of that is
  // ignored).
  // A file that is not an SQLite database fails here.
  static Result<std::shared_ptr<DB>> Open(const std::string& path, Clock clock = SystemNow,
                                          fsys::Env& fs = fsys::Real());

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

  // For a bulk load (the rebuild): drops the secondary indexes on the digest
  // and on the sync time and the summary's insert trigger, so that each row
  // inserted updates fewer b-trees and runs no trigger (the UNIQUE(sha256,
  // file_size) index stays and keeps INSERT OR IGNORE exact). EndBulkLoad
  // builds the indexes again, each in one sorted pass, makes the trigger and
  // counts the summary once. A load that never ends leaves all that to the
  // next Open. Every batch commits with the file's usual syncing: the file
  // also holds the phone's binding, which a power cut must not cost.
  Status BeginBulkLoad();
  Status EndBulkLoad();

  Status ClearMedia();
  Status DeleteMediaByHash(std::string_view sha256, std::int64_t fileSize);
  Result<std::int64_t> CountMedia();

  Result<tw::index::SyncSummary> SyncSummary();

  // Newest first (synced_at, then row id, descending). A limit <= 0 means 5;
  // a limit above 20 means 20.
  Result<std::vector<RecentSync>> RecentSyncs(int limit);

  // Up to limit rows with an id above afterID, in id order: a library check
  // walks the table a page at a time, holding no read lock between pages.
  Result<std::vector<MediaRow>> MediaAfter(std::int64_t afterID, int limit);

  // The last finished library check, and one under way or interrupted.
  // Nothing when there is none (an index made before checks existed too).
  Result<std::optional<LibraryCheck>> LastLibraryCheck();
  Result<std::optional<LibraryCheck>> UnfinishedLibraryCheck();
  // Keeps check (at most kMaxCheckProblems of its problems) as the
  // unfinished one, or, once FinishedAt is set, as the last finished one,
  // forgetting the unfinished one in the same transaction.
  Status SaveLibraryCheck(const LibraryCheck& check);

  // The row with this digest and size, or nothing.
  Result<std::optional<MediaItem>> FindByHash(std::string_view sha256, std::int64_t fileSize);

 private:
  struct Pool;
  explicit DB(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace tw::index
