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
  if (!detail::validSHA256(sha256)) return fail(ErrInvalidSHA256);
  if (fileSize <= 0) return fail(ErrInvalidFileSize);
  return {};
}

}  // namespace

void platformSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace detail {

SaveResult resultFor(const SaveRequest& req, std::string_view status, std::string storedPath) {
  SaveResult r;
  r.Status = std::string(status);
  r.StoredFilename = baseName(storedPath);
  r.StoredPath = std::move(storedPath);
  r.SHA256 = req.SHA256;
  r.FileSize = req.FileSize;
  return r;
}

Status SpaceWatch::before(Service::Impl& impl, std::uint64_t size, std::uint64_t n) {
  if (size + n <= nextCheck) return {};
  std::uint64_t upTo = size + n;
  if (expected > upTo) {
    upTo = expected;  // all that is still expected
  } else if (!bounded) {
    upTo += kSpaceCheckStep;  // past any estimate: room for the next step too
  }
  if (auto s = impl.room(upTo - size); !s) return s;
  nextCheck = size + n + kSpaceCheckStep;
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The steps of a save

Status Service::Impl::room(std::uint64_t n) {
  auto free = opt.space(targetDir);
  if (!free) return fail(free.error());
  if (*free < n || *free - n < opt.reserve) return fail(ErrInsufficientSpace);
  return {};
}

Result<bool> Service::Impl::indexedFileExists(const index::MediaItem& row) {
  struct stat st{};
  if (::stat(row.StoredPath.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return fail(Error::sys("stat", row.StoredPath, errno));
  if (auto s = db->DeleteMediaByHash(row.SHA256, row.FileSize); !s) return fail(s.error());
  return false;
}

Result<detail::Prepared> Service::Impl::prepare(const SaveRequest& req, std::uint64_t spooled,
                                                const CancelToken& cancel) {
  detail::Prepared p;
  p.claim = inflight.acquire(req.SHA256, req.FileSize, cancel);
  if (!p.claim.held()) return fail(ErrCancelled);

  auto row = db->FindByHash(req.SHA256, req.FileSize);
  if (!row) return fail(row.error());
  if (*row) {
    auto exists = indexedFileExists(**row);
    if (!exists) return fail(exists.error());
    if (*exists) {
      p.skipped = detail::resultFor(req, kStatusSkipped, (*row)->StoredPath);
      p.claim.release();
      return p;
    }
  }

  // Bytes already spooled to a file of this file system need no more room.
  const auto need = static_cast<std::uint64_t>(req.FileSize);
  if (need > spooled) {
    if (auto s = room(need - spooled); !s) return fail(s.error());
  }

  if (auto s = ensureTempDir(); !s) return fail(s.error());
  return p;
}

Status Service::Impl::ensureTempDir() {
  if (auto s = mkdirAll(tempDir, 0700); !s) return s;
  (void)::chmod(tempDir.c_str(), 0700);
  return {};
}

Result<detail::TempFile> Service::Impl::openTemp(std::string_view requestID) {
  std::string name = detail::tempName(requestID, opt.clock());
  const std::string base = name.substr(0, name.size() - kTempSuffix.size());
  for (int k = 0;; ++k) {
    if (k > 0) name = base + "-" + std::to_string(k) + std::string(kTempSuffix);
    std::string path = joinPath(tempDir, name);
    const int fd = temps->create(path);
    if (fd >= 0) return detail::TempFile(fd, std::move(path), temps);
    if (-fd != EEXIST || k + 1 >= kMaxTempAttempts) return fail(Error::sys("open", path, -fd));
  }
}

Status Service::Impl::insertMediaWithRetry(const index::MediaItem& item) {
  Status last;
  for (std::size_t attempt = 0; attempt <= std::size(kInsertWaits); ++attempt) {
    if (attempt > 0) opt.sleep(kInsertWaits[attempt - 1]);
    last = db->InsertMedia(item);
    if (last) return last;
  }
  return last;
}

Result<SaveResult> Service::Impl::place(const SaveRequest& req, detail::TempFile& tmp, SaveResult* filled) {
  if (!req.CreatedAt.empty()) {
    const auto secs = detail::parseCreatedAt(req.CreatedAt);
    if (!secs) return fail(ErrInvalidCreatedAt);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*secs), 0}};
    if (::futimens(tmp.fd, times) != 0) return fail(Error::sys("utimensat", tmp.path, errno));
  }
  if (auto s = tmp.flush(); !s) return fail(s.error());
  const int rc = ::close(std::exchange(tmp.fd, -1));
  if (rc != 0) return fail(Error::sys("close", tmp.path, errno));

  auto placed = detail::placeUnderFreeName(targetDir, req.OriginalFilename, tmp.path);
  if (!placed) return fail(placed.error());
  tmp.forget();  // moved away: nothing left to remove

  if (auto s = syncDir(targetDir); !s) {
    ::unlink(placed->path.c_str());
    return fail(s.error());
  }

  SaveResult result = detail::resultFor(req, kStatusSaved, placed->path);
  result.StoredFilename = placed->name;
  const index::MediaItem item{
      .DeviceID = req.DeviceID,
      .LocalAssetID = req.LocalAssetID,
      .OriginalFilename = req.OriginalFilename,
      .SHA256 = req.SHA256,
      .FileSize = req.FileSize,
      .MediaType = req.MediaType,
      .StoredPath = placed->path,
      .CreatedAt = req.CreatedAt,
  };
  if (!insertMediaWithRetry(item)) {
    if (filled != nullptr) *filled = result;
    return fail(ErrIndexWriteFailed);
  }
  return result;
}

Status Service::Impl::verify(const SaveRequest& req, std::int64_t count, Sha256& hash) {
  if (count != req.FileSize) return fail(ErrSizeMismatch);
  auto digest = hash.hex();
  if (!digest) return fail(digest.error());
  if (*digest != req.SHA256) return fail(ErrHashMismatch);
  return {};
}

// ---------------------------------------------------------------------------
// Upload

struct Upload::State {
  std::shared_ptr<Service::Impl> impl;
  SaveRequest req;
  detail::InFlight::Claim claim;
  detail::TempFile tmp;
  detail::SpaceWatch watch;
  Sha256 hash;
  std::int64_t received = 0;
  std::optional<Error> err;
  bool finished = false;
};

Upload::Upload(std::unique_ptr<State> s) : s_(std::move(s)) {}

Upload::~Upload() = default;  // the temporary file goes before the claim

Status Upload::write(std::span<const char> data) {
  State& s = *s_;
  if (s.finished) return fail(ErrFinished);
  if (s.err) return fail(*s.err);
  // Bytes past the declared size are counted, not kept: the save cannot
  // succeed any more, and they must not fill the disk.
  const std::int64_t room = std::max<std::int64_t>(0, s.req.FileSize - s.received);
  const auto keep = data.first(std::min<std::uint64_t>(data.size(), static_cast<std::uint64_t>(room)));
  if (!keep.empty()) {
    Status st = s.hash.update(keep);
    if (st) st = s.watch.before(*s.impl, s.tmp.written, keep.size());
    if (st) st = s.tmp.append(keep);
    if (!st) {
      s.err = st.error();
      s.tmp.discard();
      s.claim.release();
      return st;
    }
  }
  const auto n = static_cast<std::int64_t>(data.size());
  s.received = s.received > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max()
                                                                          : s.received + n;
  return {};
}

Status Upload::amend(const SaveRequest& full) { return describe(full, true); }

Status Upload::describe(const SaveRequest& full, bool check) {
  State& s = *s_;
  if (s.finished) return fail(ErrFinished);
  if (full.SHA256 != s.req.SHA256 || full.FileSize != s.req.FileSize ||
      full.OriginalFilename != s.req.OriginalFilename || full.MediaType != s.req.MediaType ||
      full.DeviceID != s.req.DeviceID) {
    return fail(Error::msg("amend: the content's description changed"));
  }
  if (check) {
    if (auto v = ValidateRequest(full); !v) return fail(v.error());
  }
  s.req.LocalAssetID = full.LocalAssetID;
  s.req.CreatedAt = full.CreatedAt;
  return {};
}

Result<SaveResult> Upload::commit(SaveResult* filled) {
  State& s = *s_;
  if (s.finished) return fail(ErrFinished);
  s.finished = true;
  Status ok = s.err ? Status(fail(*s.err)) : Service::Impl::verify(s.req, s.received, s.hash);
  Result<SaveResult> r = ok ? s.impl->place(s.req, s.tmp, filled) : Result<SaveResult>(fail(ok.error()));
  s.tmp.discard();
  s.claim.release();
  return r;
}

std::int64_t Upload::bytesReceived() const { return s_->received; }
const std::string& Upload::tempPath() const { return s_->tmp.path; }

// ---------------------------------------------------------------------------
// Service

Service::Service(std::string targetDir, std::shared_ptr<index::DB> db, ServiceOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->tempDir = joinPath(targetDir, kTempDirName);
  impl_->targetDir = std::move(targetDir);
  impl_->db = std::move(db);
  impl_->opt = std::move(options);
}

Service Service::New(std::string targetDir, std::shared_ptr<index::DB> db) {
  return Service(std::move(targetDir), std::move(db));
}

const std::string& Service::targetDir() const { return impl_->targetDir; }

Status Service::HasRoom(std::uint64_t bytes) const { return impl_->room(bytes); }

Result<ExistsResult> Service::Exists(std::string_view sha256, std::int64_t fileSize) const {
  if (auto v = validateHashAndSize(sha256, fileSize); !v) return fail(v.error());
  auto row = impl_->db->FindByHash(sha256, fileSize);
  if (!row) return fail(row.error());
  if (!*row) return ExistsResult{};
  struct stat st{};
  if (::stat((*row)->StoredPath.c_str(), &st) == 0) return ExistsResult{true, baseName((*row)->StoredPath)};
  if (errno != ENOENT) return fail(Error::sys("stat", (*row)->StoredPath, errno));

  // The file has gone. Heal the row unless a save of this content is in
  // progress: that save applies the same rule itself, and the content is
  // not stored at this moment either way.
  auto claim = impl_->inflight.tryAcquire(sha256, fileSize);
  if (!claim.held()) return ExistsResult{};
  row = impl_->db->FindByHash(sha256, fileSize);
  if (!row) return fail(row.error());
  if (!*row) return ExistsResult{};
  auto exists = impl_->indexedFileExists(**row);
  if (!exists) return fail(exists.error());
  if (!*exists) return ExistsResult{};
  return ExistsResult{true, baseName((*row)->StoredPath)};
}

Result<Started> Service::Begin(const SaveRequest& req, const CancelToken& cancel) const {
  if (auto v = ValidateRequest(req); !v) return fail(v.error());
  auto prep = impl_->prepare(req, 0, cancel);
  if (!prep) return fail(prep.error());
  if (prep->skipped) return Started{.skipped = std::move(prep->skipped), .upload = nullptr};
  auto tmp = impl_->openTemp(req.RequestID);
  if (!tmp) return fail(tmp.error());
  auto st = std::make_unique<Upload::State>();
  st->impl = impl_;
  st->req = req;
  // prepare() found room for the whole declared size; ask again as it arrives.
  st->watch.expected = static_cast<std::uint64_t>(req.FileSize);
  st->watch.bounded = true;  // bytes past the declared size are not written
  st->watch.nextCheck = kSpaceCheckStep;
  st->claim = std::move(prep->claim);
  st->tmp = std::move(*tmp);
  return Started{.skipped = std::nullopt, .upload = std::unique_ptr<Upload>(new Upload(std::move(st)))};
}

Result<SaveResult> Service::Save(const SaveRequest& req, ContentReader* content, SaveResult* filled) const {
  if (content == nullptr) {
    if (auto v = ValidateRequest(req); !v) return fail(v.error());
    return fail(ErrMissingContent);
  }
  auto started = Begin(req);
  if (!started) return fail(started.error());
  if (started->skipped) return std::move(*started->skipped);
  Upload& up = *started->upload;
  std::vector<char> buf(kReadBufferSize);
  for (;;) {
    auto n = content->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (*n > buf.size()) return fail(Error::msg("content reader returned more than its buffer"));
    if (auto w = up.write(std::span<const char>(buf.data(), *n)); !w) return fail(w.error());
  }
  return up.commit(filled);
}

Result<SaveResult> Service::Finish(Result<Started> started, const SaveRequest& full, SaveResult* filled) const {
  if (auto v = ValidateRequest(full); !v) return fail(v.error());
  if (!started) return fail(started.error());
  if (started->skipped) return std::move(*started->skipped);
  Upload& up = *started->upload;
  if (auto d = up.describe(full, false); !d) return fail(d.error());
  return up.commit(filled);
}

Result<int> Service::SweepTemp(TimePoint cutoff) const {
  DIR* d = ::opendir(impl_->tempDir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return fail(Error::sys("open", impl_->tempDir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix)) names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(Error::sys("readdirent", impl_->tempDir, readErr));
  int removed = 0;
  for (const std::string& name : names) {
    auto r = impl_->temps->removeIfStale(joinPath(impl_->tempDir, name), cutoff);
    if (!r) return fail(r.error());
    if (*r) ++removed;
  }
  return removed;
}

}  // namespace tw::storage
