// The media store: the only writer of received files.
//
// A save validates the declared description, skips content that is already
// stored (by SHA-256 and size, healing index rows whose file has gone),
// checks free space, streams the content into a temporary file inside
// `<target>/.tidewell-tmp` while hashing it, verifies size and hash, moves
// the file into the target directory under a name that replaces nothing, and
// records it in the index (four attempts).
//
// The content is handed over through an Incoming (Service::Receive): the
// caller describes the file and writes its bytes, in either order, then
// finishes. Described before its first byte, the content streams through
// SHA-256 straight into its temporary file, after the duplicate rule and the
// free-space check (a duplicate's bytes are dropped). Bytes that come before
// their description (an upload form whose file part comes first) are
// spooled: in memory up to 1 MiB, then in a temporary file that is renamed
// into place once the description is known.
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
//     leave less than the reserve (ServiceOptions::Reserve) free is refused
//     with ErrInsufficientSpace, before its first byte and while it writes;
//   - every file-system call goes through ServiceOptions::Fs, and any one of
//     them failing leaves no temporary or partial file behind (a failed
//     removal of a temporary file aside: the sweep takes it later).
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
#include "pc/fsys/env.hpp"
#include "pc/fsys/target_names.hpp"
#include "pc/index/index.hpp"

namespace tw::storage {

inline constexpr ErrorKind ErrInvalidSHA256{"invalid sha256"};
inline constexpr ErrorKind ErrInvalidFileSize{"invalid file_size"};
inline constexpr ErrorKind ErrInvalidFilename{"invalid filename"};
inline constexpr ErrorKind ErrInvalidMediaType{"invalid media_type"};
inline constexpr ErrorKind ErrInvalidLocalAssetID{"invalid local_asset_id"};
inline constexpr ErrorKind ErrInvalidCreatedAt{"invalid created_at"};
inline constexpr ErrorKind ErrInsufficientSpace{"insufficient space"};
inline constexpr ErrorKind ErrSizeMismatch{"size mismatch"};
inline constexpr ErrorKind ErrHashMismatch{"hash mismatch"};
// The file is stored but has no index row. Comes with the filled result.
inline constexpr ErrorKind ErrIndexWriteFailed{"index write failed after saving file"};
// Describe(), Write() or Finish() on an Incoming that has already finished.
inline constexpr ErrorKind ErrFinished{"save already finished"};
// A save that was waiting for another save of the same content gave up
// because its caller cancelled (the engine is stopping).
inline constexpr ErrorKind ErrCancelled{"save cancelled"};

// Temporary file names end in this.
inline constexpr std::string_view kTempSuffix = ".upload";
// Spooled content is kept up to this many bytes in memory before moving to a file:
// so that four uploads whose file part comes first cost a few MiB, not four
// times a whole photo.
inline constexpr std::size_t kSpoolMemoryLimit = std::size_t{1} << 20;

// Free space no save may use: the index, its journal and the event log
// still need room when the disk is otherwise full.
inline constexpr std::uint64_t kSpaceReserve = std::uint64_t{16} << 20;
// While a temporary file grows, free space is asked again every this many bytes.
inline constexpr std::uint64_t kSpaceCheckStep = std::uint64_t{8} << 20;

// Received files never take a name beginning with fsys::kReservedPrefix
// (ASCII letter case ignored, as a case-insensitive file system compares):
// the engine's own namespace in the target directory. It holds the index,
// every file SQLite creates beside it (-journal, -wal, -shm,
// super-journals), the backups of a damaged index (index name + ".bak-..."),
// the temporary area and the write probe (see pc/fsys/target_names.hpp).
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

// Does the name belong to the engine (see fsys::kReservedPrefix)?
bool isReservedName(std::string_view name);

struct ServiceOptions {
  fsys::Env* Fs = &fsys::Real();  // every file-system call of a save; never null
  DiskSpaceChecker Space{};       // free space; when empty, Fs->FreeSpace
  SleepFunc Sleep = platformSleep;
  tw::Clock Clock = SystemNow;  // time-based temporary names
  std::uint64_t Reserve = kSpaceReserve;  // free bytes no save may take
};

struct ReceiveOptions {
  // An upper bound of the content's size when one is known (the request's
  // Content-Length, say), else 0. Spooled content that moves to a file asks
  // for room for that much (and what has arrived); the file then asks again
  // as it grows.
  std::uint64_t ExpectedBytes = 0;
  // Ends a wait for another save of the same content with ErrCancelled.
  CancelToken Cancel = CancelToken::Never();
};

// One file on its way into the store, obtained from Service::Receive. The
// caller describes it and writes its bytes, in either order, then calls
// Finish once. Destroying an Incoming that did not finish removes whatever
// it wrote. Not for use by several threads at once.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // The file's description. The first one, given before any byte, starts
  // the save: validation, the duplicate rule, the free-space check and the
  // temporary file; it waits while a save of the same content is in
  // progress. Its error is returned and kept for Finish; a duplicate is no
  // error (see Skipped). A later description (or one given after the
  // content) replaces it: only the local asset id and the capture time may
  // differ from the first, and it is checked whole at Finish.
  Status Describe(const SaveRequest& req);

  // Hashes and keeps the bytes: into the temporary file once described,
  // else into the spool (memory up to kSpoolMemoryLimit, then a temporary
  // file, 0600). A duplicate's bytes are only counted; so are bytes beyond
  // the declared size (the save then fails with ErrSizeMismatch). After a
  // failure, including a failed start, the temporary file is gone and every
  // later write and Finish return the same error.
  Status Write(std::span<const char> data);

  // The save's answer. The last description is checked whole first, then a
  // failed start or write is the answer, then the duplicate rule (for
  // spooled content, applied now), then size and hash; then the final name
  // is claimed, the file flushed, renamed and indexed. On every error except
  // ErrIndexWriteFailed nothing is left on disk; with ErrIndexWriteFailed
  // the file is stored and *filled (when given) receives the result. A
  // second Finish returns ErrFinished.
  Result<SaveResult> Finish(SaveResult* filled = nullptr);

  // The description started the save and found the content stored.
  bool Skipped() const;
  // The start gave up waiting for another save of the same content.
  bool Cancelled() const;
  std::int64_t BytesReceived() const;
  // The temporary file's path while there is one, else "".
  const std::string& TempPath() const;

  struct State;

 private:
  friend class Service;
  explicit Incoming(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Service {
 public:
  // targetDir is used exactly as given (it may be relative); db must not be
  // null.
  Service(std::string targetDir, std::shared_ptr<index::DB> db, ServiceOptions options = {});

  const std::string& TargetDir() const;

  // Is content with this digest and size stored? A row whose file has gone
  // is removed and reads as "no".
  Result<ExistsResult> Exists(std::string_view sha256, std::int64_t fileSize) const;

  // Is there room for bytes more in the target directory, the reserve kept?
  // ErrInsufficientSpace if not. The check every save makes, for callers
  // that write more than the saved file (the cloud receiver's sealed object).
  Status HasRoom(std::uint64_t bytes) const;

  // A new file to receive. requestID names its temporary file when it can
  // (see detail::tempName).
  Incoming Receive(std::string_view requestID, ReceiveOptions options = {}) const;

  // The file system the store writes through, for callers that keep files
  // of their own in its temporary area (the cloud receiver's sealed object).
  fsys::Env& Fs() const;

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
