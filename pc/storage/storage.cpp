// The save itself: the steps every save goes through (claim, duplicate rule,
// room, verification, placement, index row) and the push and pull forms.
// The spool is in spool.cpp, temporary files in temp_file.cpp, names in
// naming.cpp, the description's checks in request.cpp.
#include "pc/storage/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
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
  if (auto s = impl.Room(upTo - size); !s) return s;
  NextCheck = size + n + kSpaceCheckStep;
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The steps of a save

Status Service::Impl::Room(std::uint64_t n) {
  auto free = Opt.Space(TargetDir);
  if (!free) return Fail(free.error());
  if (*free < n || *free - n < Opt.Reserve) return Fail(ErrInsufficientSpace);
  return {};
}

Result<bool> Service::Impl::IndexedFileExists(const index::MediaItem& row) {
  struct stat st{};
  if (::stat(row.StoredPath.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return Fail(Error::Sys("stat", row.StoredPath, errno));
  if (auto s = DB->DeleteMediaByHash(row.SHA256, row.FileSize); !s) return Fail(s.error());
  return false;
}

Result<detail::Prepared> Service::Impl::Prepare(const SaveRequest& req, std::uint64_t spooled,
                                                const CancelToken& cancel) {
  detail::Prepared p;
  p.Claim = Inflight.Acquire(req.SHA256, req.FileSize, cancel);
  if (!p.Claim.Held()) return Fail(ErrCancelled);

  auto row = DB->FindByHash(req.SHA256, req.FileSize);
  if (!row) return Fail(row.error());
  if (*row) {
    auto exists = IndexedFileExists(**row);
    if (!exists) return Fail(exists.error());
    if (*exists) {
      p.Skipped = detail::resultFor(req, kStatusSkipped, (*row)->StoredPath);
      p.Claim.Release();
      return p;
    }
  }

  // Bytes already spooled to a file of this file system need no more room.
  const auto need = static_cast<std::uint64_t>(req.FileSize);
  if (need > spooled) {
    if (auto s = Room(need - spooled); !s) return Fail(s.error());
  }

  if (auto s = EnsureTempDir(); !s) return Fail(s.error());
  return p;
}

Status Service::Impl::EnsureTempDir() {
  if (auto s = MkdirAll(TempDir, 0700); !s) return s;
  (void)::chmod(TempDir.c_str(), 0700);
  return {};
}

Result<detail::TempFile> Service::Impl::OpenTemp(std::string_view requestID) {
  std::string name = detail::tempName(requestID, Opt.Clock());
  const std::string base = name.substr(0, name.size() - kTempSuffix.size());
  for (int k = 0;; ++k) {
    if (k > 0) name = base + "-" + std::to_string(k) + std::string(kTempSuffix);
    std::string path = JoinPath(TempDir, name);
    const int fd = Temps->Create(path);
    if (fd >= 0) return detail::TempFile(fd, std::move(path), Temps);
    if (-fd != EEXIST || k + 1 >= kMaxTempAttempts) return Fail(Error::Sys("open", path, -fd));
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
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*secs), 0}};
    if (::futimens(tmp.FD, times) != 0) return Fail(Error::Sys("utimensat", tmp.Path, errno));
  }
  if (auto s = tmp.Flush(); !s) return Fail(s.error());
  const int rc = ::close(std::exchange(tmp.FD, -1));
  if (rc != 0) return Fail(Error::Sys("close", tmp.Path, errno));

  auto placed = detail::placeUnderFreeName(TargetDir, req.OriginalFilename, tmp.Path);
  if (!placed) return Fail(placed.error());
  tmp.Forget();  // moved away: nothing left to remove

  if (auto s = SyncDir(TargetDir); !s) {
    ::unlink(placed->Path.c_str());
    return Fail(s.error());
  }

  SaveResult result = detail::resultFor(req, kStatusSaved, placed->Path);
  result.StoredFilename = placed->Name;
  const index::MediaItem item{
      .DeviceID = req.DeviceID,
      .LocalAssetID = req.LocalAssetID,
      .OriginalFilename = req.OriginalFilename,
      .SHA256 = req.SHA256,
      .FileSize = req.FileSize,
      .MediaType = req.MediaType,
      .StoredPath = placed->Path,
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
  auto digest = hash.Hex();
  if (!digest) return Fail(digest.error());
  if (*digest != req.SHA256) return Fail(ErrHashMismatch);
  return {};
}

// ---------------------------------------------------------------------------
// Upload

struct Upload::State {
  std::shared_ptr<Service::Impl> Impl;
  SaveRequest Req;
  detail::InFlight::Claim Claim;
  detail::TempFile Tmp;
  detail::SpaceWatch Watch;
  SHA256 Hash;
  std::int64_t Received = 0;
  std::optional<Error> Err;
  bool Finished = false;
};

Upload::Upload(std::unique_ptr<State> s) : s_(std::move(s)) {}

Upload::~Upload() = default;  // the temporary file goes before the claim

Status Upload::Write(std::span<const char> data) {
  State& s = *s_;
  if (s.Finished) return Fail(ErrFinished);
  if (s.Err) return Fail(*s.Err);
  // Bytes past the declared size are counted, not kept: the save cannot
  // succeed any more, and they must not fill the disk.
  const std::int64_t room = std::max<std::int64_t>(0, s.Req.FileSize - s.Received);
  const auto keep = data.first(std::min<std::uint64_t>(data.size(), static_cast<std::uint64_t>(room)));
  if (!keep.empty()) {
    Status st = s.Hash.Update(keep);
    if (st) st = s.Watch.Before(*s.Impl, s.Tmp.Written, keep.size());
    if (st) st = s.Tmp.Append(keep);
    if (!st) {
      s.Err = st.error();
      s.Tmp.Discard();
      s.Claim.Release();
      return st;
    }
  }
  const auto n = static_cast<std::int64_t>(data.size());
  s.Received = s.Received > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max()
                                                                          : s.Received + n;
  return {};
}

Status Upload::Amend(const SaveRequest& full) { return describe(full, true); }

Status Upload::describe(const SaveRequest& full, bool check) {
  State& s = *s_;
  if (s.Finished) return Fail(ErrFinished);
  if (full.SHA256 != s.Req.SHA256 || full.FileSize != s.Req.FileSize ||
      full.OriginalFilename != s.Req.OriginalFilename || full.MediaType != s.Req.MediaType ||
      full.DeviceID != s.Req.DeviceID) {
    return Fail(Error::Msg("amend: the content's description changed"));
  }
  if (check) {
    if (auto v = ValidateRequest(full); !v) return Fail(v.error());
  }
  s.Req.LocalAssetID = full.LocalAssetID;
  s.Req.CreatedAt = full.CreatedAt;
  return {};
}

Result<SaveResult> Upload::Commit(SaveResult* filled) {
  State& s = *s_;
  if (s.Finished) return Fail(ErrFinished);
  s.Finished = true;
  Status ok = s.Err ? Status(Fail(*s.Err)) : Service::Impl::Verify(s.Req, s.Received, s.Hash);
  Result<SaveResult> r = ok ? s.Impl->Place(s.Req, s.Tmp, filled) : Result<SaveResult>(Fail(ok.error()));
  s.Tmp.Discard();
  s.Claim.Release();
  return r;
}

std::int64_t Upload::BytesReceived() const { return s_->Received; }
const std::string& Upload::TempPath() const { return s_->Tmp.Path; }

// ---------------------------------------------------------------------------
// Service

Service::Service(std::string targetDir, std::shared_ptr<index::DB> db, ServiceOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->TempDir = JoinPath(targetDir, kTempDirName);
  impl_->TargetDir = std::move(targetDir);
  impl_->DB = std::move(db);
  impl_->Opt = std::move(options);
}

Service Service::New(std::string targetDir, std::shared_ptr<index::DB> db) {
  return Service(std::move(targetDir), std::move(db));
}

const std::string& Service::TargetDir() const { return impl_->TargetDir; }

Status Service::HasRoom(std::uint64_t bytes) const { return impl_->Room(bytes); }

Result<ExistsResult> Service::Exists(std::string_view sha256, std::int64_t fileSize) const {
  if (auto v = validateHashAndSize(sha256, fileSize); !v) return Fail(v.error());
  auto row = impl_->DB->FindByHash(sha256, fileSize);
  if (!row) return Fail(row.error());
  if (!*row) return ExistsResult{};
  struct stat st{};
  if (::stat((*row)->StoredPath.c_str(), &st) == 0) return ExistsResult{true, BaseName((*row)->StoredPath)};
  if (errno != ENOENT) return Fail(Error::Sys("stat", (*row)->StoredPath, errno));

  // The file has gone. Heal the row unless a save of this content is in
  // progress: that save applies the same rule itself, and the content is
  // not stored at this moment either way.
  auto claim = impl_->Inflight.TryAcquire(sha256, fileSize);
  if (!claim.Held()) return ExistsResult{};
  row = impl_->DB->FindByHash(sha256, fileSize);
  if (!row) return Fail(row.error());
  if (!*row) return ExistsResult{};
  auto exists = impl_->IndexedFileExists(**row);
  if (!exists) return Fail(exists.error());
  if (!*exists) return ExistsResult{};
  return ExistsResult{true, BaseName((*row)->StoredPath)};
}

Result<Started> Service::Begin(const SaveRequest& req, const CancelToken& cancel) const {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto prep = impl_->Prepare(req, 0, cancel);
  if (!prep) return Fail(prep.error());
  if (prep->Skipped) return Started{.Skipped = std::move(prep->Skipped), .Upload = nullptr};
  auto tmp = impl_->OpenTemp(req.RequestID);
  if (!tmp) return Fail(tmp.error());
  auto st = std::make_unique<Upload::State>();
  st->Impl = impl_;
  st->Req = req;
  // Prepare() found room for the whole declared size; ask again as it arrives.
  st->Watch.Expected = static_cast<std::uint64_t>(req.FileSize);
  st->Watch.Bounded = true;  // bytes past the declared size are not written
  st->Watch.NextCheck = kSpaceCheckStep;
  st->Claim = std::move(prep->Claim);
  st->Tmp = std::move(*tmp);
  return Started{.Skipped = std::nullopt, .Upload = std::unique_ptr<Upload>(new Upload(std::move(st)))};
}

Result<SaveResult> Service::Save(const SaveRequest& req, ContentReader* content, SaveResult* filled) const {
  if (content == nullptr) {
    if (auto v = ValidateRequest(req); !v) return Fail(v.error());
    return Fail(ErrMissingContent);
  }
  auto started = Begin(req);
  if (!started) return Fail(started.error());
  if (started->Skipped) return std::move(*started->Skipped);
  Upload& up = *started->Upload;
  std::vector<char> buf(kReadBufferSize);
  for (;;) {
    auto n = content->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (*n > buf.size()) return Fail(Error::Msg("content reader returned more than its buffer"));
    if (auto w = up.Write(std::span<const char>(buf.data(), *n)); !w) return Fail(w.error());
  }
  return up.Commit(filled);
}

Result<SaveResult> Service::Finish(Result<Started> started, const SaveRequest& full, SaveResult* filled) const {
  if (auto v = ValidateRequest(full); !v) return Fail(v.error());
  if (!started) return Fail(started.error());
  if (started->Skipped) return std::move(*started->Skipped);
  Upload& up = *started->Upload;
  if (auto d = up.describe(full, false); !d) return Fail(d.error());
  return up.Commit(filled);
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
    auto r = impl_->Temps->RemoveIfStale(JoinPath(impl_->TempDir, name), cutoff);
    if (!r) return Fail(r.error());
    if (*r) ++removed;
  }
  return removed;
}

}  // namespace tw::storage
