// The media store: the only writer of received files.
//
// A save validates the declared description, skips content that is already
// stored (by SHA-256 and size, healing index rows whose file has gone),
// checks free space, streams the content into a temporary file inside
// `<target>/.tidewell-tmp` while hashing it, verifies size and hash, moves
// the file into the target directory under a name that replaces nothing, and
// records it in the index (four attempts).
//
// Three ways to hand over the content, one code path behind them:
//   - pull:  Save(request, reader) reads the content in 1 MiB buffers;
//   - push:  Begin(request) gives an Upload that the caller feeds with
//            Write() as the bytes arrive, then Commit() (or Finish() with
//            the fields that came after the content);
//   - spool: NewSpool() collects content that arrives before its
//            description (in memory up to 1 MiB, then in a temporary file),
//            and SaveSpooled(request, spool) stores it, renaming the spooled
//            file into place.
//
// Guarantees beyond a plain "write then rename":
//   - a final name is claimed with an atomic no-replace rename, so no save
//     ever replaces an existing file, whoever created it;
//   - two saves of the same content at the same time store one file: the
//     later one waits for the earlier one to finish and then reports
//     "skipped" (or carries on if the earlier one failed);
//   - temporary files are created exclusively; saves with equal request IDs
//     get distinct temporary names;
//   - "saved" is durable: the data is flushed before the rename and the
//     target directory after it;
//   - a stored file carries CreatedAt (when given) as its modification time;
//   - no file is stored under a name the engine or SQLite use in the target
//     directory (see isReservedName): such a name is stored as "_" + name;
//   - a file name is valid UTF-8 without control characters, so the name on
//     disk is exactly the one the reply and the index carry;
//   - a stored name fits the file system's 255 bytes: a longer candidate
//     (a conflict name, an escaped name) has its stem shortened, keeping
//     the extension and whole UTF-8 characters; the search for a free name
//     ends after kMaxNameCandidates candidates;
//   - the file system is never filled to its last byte: a save that would
//     leave less than the reserve (ServiceOptions::reserve) free is refused
//     with ErrInsufficientSpace, before its first byte and while it writes.
//
// A Service is cheap to copy; copies share their state. All methods may be
// called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/index/index.hpp"

namespace tw::storage {

inline constexpr ErrorKind ErrInvalidSHA256{"invalid sha256"};
inline constexpr ErrorKind ErrInvalidFileSize{"invalid file_size"};
inline constexpr ErrorKind ErrInvalidFilename{"invalid filename"};
inline constexpr ErrorKind ErrInvalidMediaType{"invalid media_type"};
inline constexpr ErrorKind ErrInvalidLocalAssetID{"invalid local_asset_id"};
inline constexpr ErrorKind ErrInvalidCreatedAt{"invalid created_at"};
inline constexpr ErrorKind ErrMissingContent{"missing content"};
inline constexpr ErrorKind ErrInsufficientSpace{"insufficient space"};
inline constexpr ErrorKind ErrSizeMismatch{"size mismatch"};
inline constexpr ErrorKind ErrHashMismatch{"hash mismatch"};
// The file is stored but has no index row. Comes with the filled result.
inline constexpr ErrorKind ErrIndexWriteFailed{"index write failed after saving file"};
// Write() or Commit() on an Upload, or Write() on a Spool, that has already
// been committed or handed to SaveSpooled.
inline constexpr ErrorKind ErrFinished{"save already finished"};
// A save that was waiting for another save of the same content gave up
// because its caller cancelled (the engine is stopping).
inline constexpr ErrorKind ErrCancelled{"save cancelled"};

// The temporary area inside the target directory.
inline constexpr std::string_view kTempDirName = ".tidewell-tmp";
// Temporary file names end in this.
inline constexpr std::string_view kTempSuffix = ".upload";
// The pull form reads the content in buffers of this size.
inline constexpr std::size_t kReadBufferSize = std::size_t{1} << 20;
// A Spool keeps up to this many bytes in memory before moving to a file:
// one read buffer's worth, so that four uploads whose file part comes first
// cost a few MiB, not four times a whole photo.
inline constexpr std::size_t kSpoolMemoryLimit = std::size_t{1} << 20;

// Free space no save may use: the index, its journal and the event log
// still need room when the disk is otherwise full.
inline constexpr std::uint64_t kSpaceReserve = std::uint64_t{16} << 20;
// While a temporary file grows, free space is asked again every this many bytes.
inline constexpr std::uint64_t kSpaceCheckStep = std::uint64_t{8} << 20;

// Received files never take a name beginning with this (ASCII letter case
// ignored, as a case-insensitive file system compares): the engine's own
// namespace in the target directory. It holds the index
// ".tidewell-index.sqlite", every file SQLite creates beside it (-journal,
// -wal, -shm, super-journals), the backups of a damaged index
// (".tidewell-index.sqlite.bak-..."), the temporary area ".tidewell-tmp" and
// the write probe.
inline constexpr std::string_view kReservedPrefix = ".tidewell-";
// A reserved name is stored under this prefix followed by the name.
inline constexpr std::string_view kReservedNameEscape = "_";

inline constexpr std::string_view kStatusSaved = "saved";
inline constexpr std::string_view kStatusSkipped = "skipped";

// The description of a file to store; the content travels separately.
struct SaveRequest {
  std::string DeviceID{};          // stored in the index, not checked
  std::string LocalAssetID{};      // optional, at most 200 bytes
  std::string OriginalFilename{};  // the name to store under: UTF-8, no "/", "\" or control character
  std::string MediaType{};         // 1 to 100 bytes, stored in the index
  std::string SHA256{};            // 64 lower-case hexadecimal digits
  std::string CreatedAt{};         // optional, exactly YYYY-MM-DDTHH:MM:SSZ
  std::int64_t FileSize = 0;       // > 0
  std::string RequestID{};         // names the temporary file
};

struct SaveResult {
  std::string Status{};          // "saved" or "skipped"
  std::string StoredPath{};      // target directory joined with StoredFilename
  std::string StoredFilename{};  // the file's name in the target directory
  std::string SHA256{};          // as declared
  std::int64_t FileSize = 0;     // as declared
  friend bool operator==(const SaveResult&, const SaveResult&) = default;
};

struct ExistsResult {
  bool Exists = false;
  std::string StoredFilename{};  // the stored file's name when exists
  friend bool operator==(const ExistsResult&, const ExistsResult&) = default;
};

// Free bytes (for an unprivileged user) of the file system holding a path.
using DiskSpaceChecker = std::function<Result<std::uint64_t>(const std::string&)>;
// Waits the given time.
using SleepFunc = std::function<void(std::chrono::milliseconds)>;

// statvfs: available blocks times fragment size. Errors are "statvfs <path>: ...".
Result<std::uint64_t> availableSpace(const std::string& path);

// The platform's sleep.
void platformSleep(std::chrono::milliseconds d);

// The checks a save starts with, in order; the first failure is returned:
// sha256, file size, file name, media type, local asset id, created_at.
Status ValidateRequest(const SaveRequest& req);

// The longest name a file may have (NAME_MAX of Linux file systems).
inline constexpr std::size_t kMaxNameBytes = 255;
// Names tried for one save before it fails with "no available filename for
// <name>": a phone's camera names repeat a few times over the years, never
// thousands of times, and each candidate costs one lstat.
inline constexpr std::int64_t kMaxNameCandidates = 10000;

// base + "-" + n + extension, the extension running from the last "." of the
// name: IMG_0001.HEIC, 1 -> IMG_0001-1.HEIC; archive.tar.gz, 2 ->
// archive.tar-2.gz; README, 3 -> README-3; .hidden, 1 -> -1.hidden.
// Beyond kMaxNameBytes the base is cut short at a character boundary; an
// extension too long to leave room for "-n" is cut from its end instead.
std::string conflictName(std::string_view name, std::int64_t n);

// Does the name belong to the engine (see kReservedPrefix)?
bool isReservedName(std::string_view name);

// Source of content for the pull form.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Fills up to buf.size() bytes; 0 means the end of the content.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

struct ServiceOptions {
  DiskSpaceChecker Space = availableSpace;
  SleepFunc Sleep = platformSleep;
  tw::Clock Clock = SystemNow;  // time-based temporary names
  std::uint64_t Reserve = kSpaceReserve;  // free bytes no save may take
};

class Service;

// One save in progress, fed by the caller (push form). Obtained from
// Service::Begin. Not for use by several threads at once.
class Upload {
 public:
  ~Upload();  // without a successful commit: removes the temporary file
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Hashes and writes the bytes. Content beyond the declared size is only
  // counted (the save will fail with ErrSizeMismatch at commit). After a
  // failed write every later write and the commit return the same error.
  Status Write(std::span<const char> data);

  // Completes the description with fields that arrived after the content
  // began (an upload form may send its optional fields last). Only the local
  // asset id and the capture time may change; the whole request is checked
  // again. Must come before Commit().
  Status Amend(const SaveRequest& full);

  // Verifies size, then hash; claims the final name, flushes, renames,
  // indexes. On every error except ErrIndexWriteFailed nothing is left on
  // disk. With ErrIndexWriteFailed the file is stored and *filled (when
  // given) receives the result. A second commit returns ErrFinished.
  Result<SaveResult> Commit(SaveResult* filled = nullptr);

  std::int64_t BytesReceived() const;
  const std::string& TempPath() const;

 private:
  friend class Service;
  struct State;
  explicit Upload(std::unique_ptr<State> s);
  // amend, with the whole request's checks when check is set.
  Status describe(const SaveRequest& full, bool check);
  std::unique_ptr<State> s_;
};

// What Begin gives: either a finished "skipped" result (the caller reads
// and drops the content), or an Upload to feed.
struct Started {
  std::optional<SaveResult> Skipped{};
  std::unique_ptr<storage::Upload> Upload{};
};

// Content collected before its description is known. Obtained from
// Service::NewSpool; consumed by Service::SaveSpooled. Destroying a Spool
// that was not saved removes its temporary file.
class Spool {
 public:
  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  // Appends and hashes. Beyond kSpoolMemoryLimit bytes the content moves
  // into a temporary file (0600) in the temporary area. After a failed write
  // every later write and SaveSpooled return the same error.
  Status Write(std::span<const char> data);

  std::int64_t size() const;
  bool OnDisk() const;
  // The temporary file's path while on disk, else "".
  const std::string& Path() const;

 private:
  friend class Service;
  struct State;
  explicit Spool(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Service {
 public:
  // targetDir is used exactly as given (it may be relative); db must not be
  // null.
  Service(std::string targetDir, std::shared_ptr<index::DB> db, ServiceOptions options = {});
  static Service New(std::string targetDir, std::shared_ptr<index::DB> db);

  const std::string& TargetDir() const;

  // Is content with this digest and size stored? A row whose file has gone
  // is removed and reads as "no".
  Result<ExistsResult> Exists(std::string_view sha256, std::int64_t fileSize) const;

  // Is there room for bytes more in the target directory, the reserve kept?
  // ErrInsufficientSpace if not. The check every save makes, for callers
  // that write more than the saved file (the cloud receiver's sealed object).
  Status HasRoom(std::uint64_t bytes) const;

  // Pull form. A null reader is ErrMissingContent (after validation); a
  // duplicate is "skipped" without reading. See Upload::commit for *filled.
  Result<SaveResult> Save(const SaveRequest& req, ContentReader* content, SaveResult* filled = nullptr) const;

  // Push form: validation, the duplicate rule, the free-space check and the
  // temporary file. Waits while a save of the same content is in progress;
  // cancel ends that wait with ErrCancelled.
  Result<Started> Begin(const SaveRequest& req, const CancelToken& cancel = CancelToken::Never()) const;

  // The end of a save begun before its description was complete (an upload
  // form may send its optional fields after the content), whatever Begin
  // gave: the whole description is checked first, then Begin's failure, the
  // "skipped" result, or the upload's amend and commit is the answer. See
  // Upload::commit for *filled.
  Result<SaveResult> Finish(Result<Started> started, const SaveRequest& full, SaveResult* filled = nullptr) const;

  // expectedBytes: an upper bound of the content's size when one is known
  // (the request's Content-Length, say), else 0. Moving to a file asks for
  // room for that much (and what has arrived); the file then asks again as
  // it grows.
  Spool NewSpool(std::string_view requestID, std::uint64_t expectedBytes = 0) const;

  // Stores spooled content: validation, the duplicate rule (the spool is
  // discarded), free space (bytes already in the spool's file count as
  // available), size and hash; an on-disk spool is renamed into place, an
  // in-memory one written to a temporary file first. Any failure removes
  // the spool's file. See Upload::commit for *filled. Waits like Begin.
  Result<SaveResult> SaveSpooled(const SaveRequest& req, Spool&& spool, SaveResult* filled = nullptr,
                                 const CancelToken& cancel = CancelToken::Never()) const;

  // Removes the store's temporary files (names ending in ".upload") last
  // modified before cutoff, except those of saves in progress; a file is
  // never removed between its creation and its registration as in use.
  // Other entries are left alone. A missing temporary area is no error.
  // Returns the number of files removed.
  Result<int> SweepTemp(TimePoint cutoff) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::storage
