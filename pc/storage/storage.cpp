// The save itself: the steps every save goes through (claim, duplicate rule,
// room, verification, placement, index row) and the service's own calls.
// An incoming file's two ways are in incoming.cpp and spool.cpp, temporary
// files in temp_file.cpp, names in naming.cpp, the description's checks in
// request.cpp.
#include "pc/storage/storage.hpp"

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "common/fsutil.hpp"
#include "pc/storage/detail.hpp"
#include "pc/storage/store_impl.hpp"

namespace tw::storage {

namespace {

using namespace std::chrono_literals;

// Waits before the second, third and fourth insert attempt.
constexpr std::chrono::milliseconds kInsertWaits[] = {100ms, 300ms, 1000ms};

// How many distinguishing suffixes a temporary name may get.
constexpr int kMaxTempAttempts = 1000;

Status validateHashAndSize(std::string_view sha256, std::int64_t fileSize) {
  if (!detail::validSHA256(sha256)) return Fail(ErrInvalidSHA256);
  if (fileSize <= 0) return Fail(ErrInvalidFileSize);
  return {};
}

}  // namespace

void platformSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace detail {

SaveResult resultFor(const SaveRequest& req, std::string_view status, std::string storedPath) {
  SaveResult r;
  r.Status = std::string(status);
  r.StoredFilename = BaseName(storedPath);
  r.StoredPath = std::move(storedPath);
  r.SHA256 = req.SHA256;
  r.FileSize = req.FileSize;
  return r;
}

Status SpaceWatch::Before(Service::Impl& impl, std::uint64_t size, std::uint64_t n) {
  if (size + n <= NextCheck) return {};
  std::uint64_t upTo = size + n;
  if (Expected > upTo) {
    upTo = Expected;  // all that is still expected
  } else if (!Bounded) {
    upTo += kSpaceCheckStep;  // past any estimate: room for the next step too
  }
  TW_RETURN_IF_ERROR(impl.Room(upTo - size));
  NextCheck = size + n + kSpaceCheckStep;
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The steps of a save

Status Service::Impl::Room(std::uint64_t n) {
  TW_ASSIGN_OR_RETURN(const std::uint64_t free, Opt.Space ? Opt.Space(TargetDir) : Fs.FreeSpace(TargetDir));
  if (free < n || free - n < Opt.Reserve) return Fail(ErrInsufficientSpace);
  return {};
}

Result<bool> Service::Impl::FileExists(const std::string& path) {
  auto st = Fs.Stat(path, true);
  if (st) return true;
  if (Is(st.error(), ErrNotExist)) return false;
  return Fail(st.error());
}

Result<bool> Service::Impl::IndexedFileExists(const index::MediaItem& row) {
  TW_ASSIGN_OR_RETURN(const bool exists, FileExists(row.StoredPath));
  if (exists) return true;
  TW_RETURN_IF_ERROR(DB->DeleteMediaByHash(row.SHA256, row.FileSize));
  return false;
}

Result<detail::Prepared> Service::Impl::Prepare(const SaveRequest& req, std::uint64_t spooled,
                                                const CancelToken& cancel) {
  detail::Prepared p;
  p.Claim = Inflight.Acquire(req.SHA256, req.FileSize, cancel);
  if (!p.Claim.Held()) return Fail(ErrCancelled);

  TW_ASSIGN_OR_RETURN(const auto row, DB->FindByHash(req.SHA256, req.FileSize));
  if (row) {
    TW_ASSIGN_OR_RETURN(const bool exists, IndexedFileExists(*row));
    if (exists) {
      p.Skipped = detail::resultFor(req, kStatusSkipped, row->StoredPath);
      p.Claim.Release();
      return p;
    }
  }

  // Bytes already spooled to a file of this file system need no more room.
  const auto need = static_cast<std::uint64_t>(req.FileSize);
  if (need > spooled) TW_RETURN_IF_ERROR(Room(need - spooled));

  TW_RETURN_IF_ERROR(EnsureTempDir());
  return p;
}

Status Service::Impl::EnsureTempDir() {
  TW_RETURN_IF_ERROR(Fs.MkdirAll(TempDir, 0700));
  // An area made by hand with a wider mode still works; the lock holder
  // sets 0700 at start-up anyway.
  std::ignore = Fs.Chmod(TempDir, 0700);
  return {};
}

Result<detail::TempFile> Service::Impl::OpenTemp(std::string_view requestID) {
  std::string name = detail::tempName(requestID, Opt.Clock());
  const std::string base = name.substr(0, name.size() - kTempSuffix.size());
  for (int k = 0;; ++k) {
    if (k > 0) name = base + "-" + std::to_string(k) + std::string(kTempSuffix);
    std::string path = JoinPath(TempDir, name);
    auto fd = Temps->Create(path);
    if (fd) return detail::TempFile(*fd, std::move(path), Temps);
    if (fd.error().Errnum() != EEXIST || k + 1 >= kMaxTempAttempts) return Fail(fd.error());
  }
}

Status Service::Impl::insertMediaWithRetry(const index::MediaItem& item) {
  Status last;
  for (std::size_t attempt = 0; attempt <= std::size(kInsertWaits); ++attempt) {
    if (attempt > 0) Opt.Sleep(kInsertWaits[attempt - 1]);
    last = DB->InsertMedia(item);
    if (last) return last;
  }
  return last;
}

Result<SaveResult> Service::Impl::Place(const SaveRequest& req, detail::TempFile& tmp, SaveResult* filled) {
  if (!req.CreatedAt.empty()) {
    const auto secs = detail::parseCreatedAt(req.CreatedAt);
    if (!secs) return Fail(ErrInvalidCreatedAt);
    TW_RETURN_IF_ERROR(tmp.SetModTime(*secs));
  }
  TW_RETURN_IF_ERROR(tmp.FlushAndClose());

  TW_ASSIGN_OR_RETURN(const detail::Candidate placed,
                      detail::placeUnderFreeName(Fs, TargetDir, req.OriginalFilename, tmp.Path));
  tmp.Forget();  // moved away: nothing left to remove

  // Not durable, so not saved: the file goes again. Should that fail too,
  // the file stays without a row, as a file copied in by hand would.
  if (auto s = Fs.SyncDir(TargetDir); !s) {
    std::ignore = Fs.Unlink(placed.Path);
    return Fail(s.error());
  }

  SaveResult result = detail::resultFor(req, kStatusSaved, placed.Path);
  result.StoredFilename = placed.Name;
  const index::MediaItem item{
      .DeviceID = req.DeviceID,
      .LocalAssetID = req.LocalAssetID,
      .OriginalFilename = req.OriginalFilename,
      .SHA256 = req.SHA256,
      .FileSize = req.FileSize,
      .MediaType = req.MediaType,
      .StoredPath = placed.Path,
      .CreatedAt = req.CreatedAt,
  };
  if (!insertMediaWithRetry(item)) {
    if (filled != nullptr) *filled = result;
    return Fail(ErrIndexWriteFailed);
  }
  return result;
}

Status Service::Impl::Verify(const SaveRequest& req, std::int64_t count, SHA256& hash) {
  if (count != req.FileSize) return Fail(ErrSizeMismatch);
  TW_ASSIGN_OR_RETURN(const std::string digest, hash.Hex());
  if (digest != req.SHA256) return Fail(ErrHashMismatch);
  return {};
}

// ---------------------------------------------------------------------------
// Service

Service::Service(std::string targetDir, std::shared_ptr<index::DB> db, ServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->TempDir = JoinPath(targetDir, fsys::kTempDirName);
  impl_->TargetDir = std::move(targetDir);
  impl_->DB = std::move(db);
}

const std::string& Service::TargetDir() const { return impl_->TargetDir; }

fsys::Env& Service::Fs() const { return impl_->Fs; }

Status Service::HasRoom(std::uint64_t bytes) const { return impl_->Room(bytes); }

Result<ExistsResult> Service::Exists(std::string_view sha256, std::int64_t fileSize) const {
  TW_RETURN_IF_ERROR(validateHashAndSize(sha256, fileSize));
  TW_ASSIGN_OR_RETURN(auto row, impl_->DB->FindByHash(sha256, fileSize));
  if (!row) return ExistsResult{};
  TW_ASSIGN_OR_RETURN(const bool there, impl_->FileExists(row->StoredPath));
  if (there) return ExistsResult{true, BaseName(row->StoredPath)};

  // The file has gone. Heal the row unless a save of this content is in
  // progress: that save applies the same rule itself, and the content is
  // not stored at this moment either way.
  auto claim = impl_->Inflight.TryAcquire(sha256, fileSize);
  if (!claim.Held()) return ExistsResult{};
  TW_ASSIGN_OR_RETURN(row, impl_->DB->FindByHash(sha256, fileSize));
  if (!row) return ExistsResult{};
  TW_ASSIGN_OR_RETURN(const bool exists, impl_->IndexedFileExists(*row));
  if (!exists) return ExistsResult{};
  return ExistsResult{true, BaseName(row->StoredPath)};
}

Result<int> Service::SweepTemp(TimePoint cutoff) const {
  DIR* d = ::opendir(impl_->TempDir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return Fail(Error::Sys("open", impl_->TempDir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix)) names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(Error::Sys("readdirent", impl_->TempDir, readErr));
  int removed = 0;
  for (const std::string& name : names) {
    TW_ASSIGN_OR_RETURN(const bool gone, impl_->Temps->RemoveIfStale(JoinPath(impl_->TempDir, name), cutoff));
    if (gone) ++removed;
  }
  return removed;
}

}  // namespace tw::storage
