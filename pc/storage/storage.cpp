#include "pc/storage/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "pc/storage/detail.hpp"
#include "pc/storage/flusher.hpp"
#include "pc/storage/sha256.hpp"

namespace tw::storage {

namespace {

using namespace std::chrono_literals;

// Waits before the second, third and fourth insert attempt.
constexpr std::chrono::milliseconds kInsertWaits[] = {100ms, 300ms, 1000ms};

// How many distinguishing suffixes a temporary name may get.
constexpr int kMaxTempAttempts = 1000;

// The longest request ID used as a temporary name (NAME_MAX leaves room for
// a distinguishing suffix and ".upload").
constexpr std::size_t kMaxRequestIDName = 200;

constexpr std::int64_t kMaxCandidates = 2147483647;

// A temporary file asks the kernel to start writing its new data to disk
// after every this many bytes.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

bool validSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status validateHashAndSize(std::string_view sha256, std::int64_t fileSize) {
  if (!validSHA256(sha256)) return fail(ErrInvalidSHA256);
  if (fileSize <= 0) return fail(ErrInvalidFileSize);
  return {};
}

// The temporary files that saves in progress hold. A file is created and
// registered under one lock, and the sweep of stale files decides and
// removes under the same lock, so it never removes a file in use, nor one
// created after it looked.
class TempRegistry {
 public:
  // Creates path exclusively (0600) and registers it; the descriptor or -errno.
  int create(const std::string& path) {
    std::lock_guard lock(mu_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    inUse_.insert(path);
    return fd;
  }
  void drop(const std::string& path) {
    std::lock_guard lock(mu_);
    inUse_.erase(path);
  }
  // Removes path when it is a regular file modified before cutoff and not in use.
  Result<bool> removeIfStale(const std::string& path, TimePoint cutoff) {
    std::lock_guard lock(mu_);
    if (inUse_.contains(path)) return false;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return fail(Error::sys("lstat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) return false;
    const TimePoint mtime{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (mtime >= cutoff) return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys("remove", path, errno));
    return true;
  }

 private:
  std::mutex mu_;
  std::set<std::string> inUse_;
};

// An open temporary file. Unless released, it is closed and removed when
// the object goes away.
struct TempFile {
  int fd = -1;
  std::string path;
  std::shared_ptr<TempRegistry> registry;  // where path is registered as in use
  std::uint64_t written = 0;  // bytes appended
  std::uint64_t started = 0;  // bytes whose writeback has been started
  std::unique_ptr<BackgroundFlush> flusher;  // once the file is large

  TempFile() = default;
  TempFile(int f, std::string p, std::shared_ptr<TempRegistry> r) : fd(f), path(std::move(p)), registry(std::move(r)) {}
  TempFile(TempFile&& o) noexcept
      : fd(std::exchange(o.fd, -1)),
        path(std::move(o.path)),
        registry(std::move(o.registry)),
        written(o.written),
        started(o.started),
        flusher(std::move(o.flusher)) {
    o.path.clear();
  }
  TempFile& operator=(TempFile&& o) noexcept {
    if (this != &o) {
      discard();
      fd = std::exchange(o.fd, -1);
      path = std::move(o.path);
      o.path.clear();
      registry = std::move(o.registry);
      written = o.written;
      started = o.started;
      flusher = std::move(o.flusher);
    }
    return *this;
  }
  ~TempFile() { discard(); }

  bool open() const { return fd >= 0; }

  // Writes at the end and, every few MiB, starts the writeback of the new
  // pages without waiting for it; a large file is also flushed in the
  // background as it grows. The disk then works while the rest of the
  // content arrives and is hashed, and the flush before the rename finds
  // little left to do. Writeback errors surface in that flush.
  Status append(std::span<const char> data) {
    if (auto s = writeAll(fd, std::string_view(data.data(), data.size()), path); !s) return s;
    written += data.size();
    if (written - started >= kWritebackStep) {
      (void)::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(written - started),
                              SYNC_FILE_RANGE_WRITE);
      started = written;
      if (!flusher && written >= BackgroundFlush::kStep) {
        try {
          flusher = std::make_unique<BackgroundFlush>(fd);
        } catch (const std::system_error&) {
          // No thread to be had: the flush before the rename does it all.
        }
      }
      if (flusher) flusher->wrote(written);
    }
    return {};
  }

  // Everything written is on disk (file data, not the name).
  Status flush() {
    if (flusher) {
      const int err = flusher->stop();
      flusher.reset();
      if (err != 0) return fail(Error::sys("fdatasync", path, err));
    }
    if (::fdatasync(fd) != 0) return fail(Error::sys("fdatasync", path, errno));
    return {};
  }

  void discard() {
    flusher.reset();  // waits for a flush in progress on fd
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!path.empty()) ::unlink(path.c_str());
    forget();
  }

  // The file has been removed or moved away: no longer ours.
  void forget() {
    if (!path.empty() && registry) registry->drop(path);
    path.clear();
  }
};

// Saves of the same content (SHA-256 and size) in progress. A save holds
// its entry from before its duplicate check until its file is indexed or
// the save has failed, so a second save of that content waits and then
// finds the first one's row.
class InFlight {
 public:
  static constexpr auto kCancelCheck = std::chrono::milliseconds(100);
  using Key = std::pair<std::string, std::int64_t>;

  class Claim {
   public:
    Claim() = default;
    Claim(InFlight* t, Key k) : table_(t), key_(std::move(k)) {}
    Claim(Claim&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)) {}
    Claim& operator=(Claim&& o) noexcept {
      if (this != &o) {
        release();
        table_ = std::exchange(o.table_, nullptr);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    ~Claim() { release(); }
    bool held() const { return table_ != nullptr; }
    void release() {
      if (table_ != nullptr) std::exchange(table_, nullptr)->drop(key_);
    }

   private:
    InFlight* table_ = nullptr;
    Key key_;
  };

  // Waits until no other save holds the key, then holds it. A cancelled
  // token ends the wait (within kCancelCheck) with an empty claim.
  Claim acquire(std::string_view sha256, std::int64_t size, const CancelToken& cancel) {
    Key key{std::string(sha256), size};
    std::unique_lock lock(mu_);
    while (busy_.contains(key)) {
      if (cancel.cancelled()) return {};
      cv_.wait_for(lock, kCancelCheck);
    }
    busy_.insert(key);
    return Claim(this, std::move(key));
  }

  // Holds the key when it is free; an empty claim otherwise.
  Claim tryAcquire(std::string_view sha256, std::int64_t size) {
    Key key{std::string(sha256), size};
    std::lock_guard lock(mu_);
    if (busy_.contains(key)) return {};
    busy_.insert(key);
    return Claim(this, std::move(key));
  }

 private:
  void drop(const Key& key) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Key> busy_;
};

// What a save has settled before content is written: the claim on its
// content, or the "skipped" result.
struct Prepared {
  std::optional<SaveResult> skipped;
  InFlight::Claim claim;
};

SaveResult resultFor(const SaveRequest& req, std::string_view status, std::string storedPath) {
  SaveResult r;
  r.Status = std::string(status);
  r.StoredFilename = baseName(storedPath);
  r.StoredPath = std::move(storedPath);
  r.SHA256 = req.SHA256;
  r.FileSize = req.FileSize;
  return r;
}

// Makes the renames into dir durable. A file system that cannot sync a
// directory (EINVAL) has nothing to flush.
Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open", dir, errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL) return fail(Error::sys("fsync", dir, e));
  return {};
}

}  // namespace

struct Service::Impl {
  std::string targetDir;
  std::string tempDir;
  std::shared_ptr<index::DB> db;
  ServiceOptions opt;
  InFlight inflight;
  std::shared_ptr<TempRegistry> temps = std::make_shared<TempRegistry>();

  // Room for n more bytes with the reserve left over.
  Status room(std::uint64_t n) {
    auto free = opt.space(targetDir);
    if (!free) return fail(free.error());
    if (*free < n || *free - n < opt.reserve) return fail(ErrInsufficientSpace);
    return {};
  }

  // The duplicate rule for a row found by (sha256, size), with the content's
  // claim held: the row's file exists, or the row is removed.
  Result<bool> indexedFileExists(const index::MediaItem& row) {
    struct stat st{};
    if (::stat(row.StoredPath.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return fail(Error::sys("stat", row.StoredPath, errno));
    if (auto s = db->DeleteMediaByHash(row.SHA256, row.FileSize); !s) return fail(s.error());
    return false;
  }

  // Claim, duplicate rule, free space, temporary area. spooled counts bytes
  // already in a temporary file of this file system.
  Result<Prepared> prepare(const SaveRequest& req, std::uint64_t spooled, const CancelToken& cancel) {
    Prepared p;
    p.claim = inflight.acquire(req.SHA256, req.FileSize, cancel);
    if (!p.claim.held()) return fail(ErrCancelled);

    auto row = db->FindByHash(req.SHA256, req.FileSize);
    if (!row) return fail(row.error());
    if (*row) {
      auto exists = indexedFileExists(**row);
      if (!exists) return fail(exists.error());
      if (*exists) {
        p.skipped = resultFor(req, kStatusSkipped, (*row)->StoredPath);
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

  Status ensureTempDir() {
    if (auto s = mkdirAll(tempDir, 0700); !s) return s;
    (void)::chmod(tempDir.c_str(), 0700);
    return {};
  }

  // Creates a new temporary file exclusively; an existing name gets a
  // distinguishing part: <base>-1.upload, <base>-2.upload, ...
  Result<TempFile> openTemp(std::string_view requestID) {
    std::string name = detail::tempName(requestID, opt.clock());
    const std::string base = name.substr(0, name.size() - kTempSuffix.size());
    for (int k = 0;; ++k) {
      if (k > 0) name = base + "-" + std::to_string(k) + std::string(kTempSuffix);
      std::string path = joinPath(tempDir, name);
      const int fd = temps->create(path);
      if (fd >= 0) return TempFile(fd, std::move(path), temps);
      if (-fd != EEXIST || k + 1 >= kMaxTempAttempts) return fail(Error::sys("open", path, -fd));
    }
  }

  Status insertMediaWithRetry(const index::MediaItem& item) {
    Status last;
    for (std::size_t attempt = 0; attempt <= std::size(kInsertWaits); ++attempt) {
      if (attempt > 0) opt.sleep(kInsertWaits[attempt - 1]);
      last = db->InsertMedia(item);
      if (last) return last;
    }
    return last;
  }

  // Takes a verified temporary file to its place: modification time,
  // flush, no-replace move, directory flush, index row. Every failure
  // before the index leaves nothing behind.
  Result<SaveResult> place(const SaveRequest& req, TempFile& tmp, SaveResult* filled) {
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

    SaveResult result = resultFor(req, kStatusSaved, placed->path);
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

  Result<SaveResult> verifyAndPlace(const SaveRequest& req, TempFile& tmp, std::int64_t count, Sha256& hash,
                                    SaveResult* filled) {
    if (count != req.FileSize) return fail(ErrSizeMismatch);
    auto digest = hash.hex();
    if (!digest) return fail(digest.error());
    if (*digest != req.SHA256) return fail(ErrHashMismatch);
    return place(req, tmp, filled);
  }
};

// Asks for room as a temporary file grows: for all that is still expected,
// and again every kSpaceCheckStep bytes, so that other writers to the same
// file system (other saves, the index, the log) cannot push it past the
// reserve unnoticed.
struct SpaceWatch {
  std::uint64_t expected = 0;   // the size the file is expected to reach; 0: unknown
  bool bounded = false;         // the file never grows past expected
  std::uint64_t nextCheck = 0;  // the file may grow to this size before asking again

  // Before size + n bytes are in the file.
  Status before(Service::Impl& impl, std::uint64_t size, std::uint64_t n) {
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
};

// ---------------------------------------------------------------------------
// Free functions

bool isReservedName(std::string_view name) {
  if (name.size() < kReservedPrefix.size()) return false;
  for (std::size_t i = 0; i < kReservedPrefix.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kReservedPrefix[i]) return false;
  }
  return true;
}

void platformSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Status ValidateRequest(const SaveRequest& req) {
  if (!validSHA256(req.SHA256)) return fail(ErrInvalidSHA256);
  if (req.FileSize <= 0) return fail(ErrInvalidFileSize);
  if (req.OriginalFilename.empty() || req.OriginalFilename.find_first_of("/\\") != std::string::npos) {
    return fail(ErrInvalidFilename);
  }
  if (req.MediaType.empty() || req.MediaType.size() > 100) return fail(ErrInvalidMediaType);
  if (req.LocalAssetID.size() > 200) return fail(ErrInvalidLocalAssetID);
  if (!req.CreatedAt.empty() && !detail::parseCreatedAt(req.CreatedAt)) return fail(ErrInvalidCreatedAt);
  return {};
}

std::string conflictName(std::string_view name, std::int64_t n) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  const std::string_view base = name.substr(0, name.size() - ext.size());
  std::string out(base);
  out.append("-").append(std::to_string(n)).append(ext);
  return out;
}

namespace detail {

std::optional<std::int64_t> parseCreatedAt(std::string_view s) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SSZ
  if (s.size() != 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + se;
}

std::string tempName(std::string_view requestID, TimePoint now) {
  const bool usable = !requestID.empty() && requestID.size() <= kMaxRequestIDName &&
                      requestID.find('/') == std::string_view::npos &&
                      requestID.find('\0') == std::string_view::npos;
  std::string name;
  if (usable) {
    name = std::string(requestID);
  } else {
    name = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  }
  name.append(kTempSuffix);
  return name;
}

Result<Candidate> nextAvailableFilename(const std::string& targetDir, const std::string& requested,
                                        std::int64_t from) {
  for (std::int64_t n = from; n < kMaxCandidates; ++n) {
    std::string name = n == 0 ? requested : conflictName(requested, n);
    // A reserved candidate (".tidewell-1.x" too, the conflict name of
    // ".tidewell.x") is escaped.
    if (isReservedName(name)) name.insert(0, kReservedNameEscape);
    std::string path = joinPath(targetDir, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return fail(Error::sys("lstat", path, errno));
    return Candidate{n, std::move(name), std::move(path)};
  }
  return fail(Error::msg("no available filename for " + requested));
}

int moveNoReplace(const std::string& from, const std::string& to, bool viaLink) {
  if (!viaLink) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
  }
  // Without RENAME_NOREPLACE a hard link is the atomic "create unless it
  // exists"; the temporary name is dropped afterwards.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Result<Candidate> placeUnderFreeName(const std::string& targetDir, const std::string& requested,
                                     const std::string& tmpPath,
                                     const std::function<void(const std::string&)>& beforeMove) {
  std::int64_t from = 0;
  for (;;) {
    auto next = nextAvailableFilename(targetDir, requested, from);
    if (!next) return next;
    if (beforeMove) beforeMove(next->path);
    const int e = moveNoReplace(tmpPath, next->path);
    if (e == 0) return next;
    if (e != EEXIST) return fail(Error::sys("rename", tmpPath + " " + next->path, e));
    // Someone else took the name after the check: go on with the next one.
    from = next->n + 1;
    if (from >= kMaxCandidates) return fail(Error::msg("no available filename for " + requested));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Upload

struct Upload::State {
  std::shared_ptr<Service::Impl> impl;
  SaveRequest req;
  InFlight::Claim claim;
  TempFile tmp;
  SpaceWatch watch;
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

Status Upload::amend(const SaveRequest& full) {
  State& s = *s_;
  if (s.finished) return fail(ErrFinished);
  if (full.SHA256 != s.req.SHA256 || full.FileSize != s.req.FileSize ||
      full.OriginalFilename != s.req.OriginalFilename || full.MediaType != s.req.MediaType ||
      full.DeviceID != s.req.DeviceID) {
    return fail(Error::msg("amend: the content's description changed"));
  }
  if (auto v = ValidateRequest(full); !v) return fail(v.error());
  s.req.LocalAssetID = full.LocalAssetID;
  s.req.CreatedAt = full.CreatedAt;
  return {};
}

Result<SaveResult> Upload::commit(SaveResult* filled) {
  State& s = *s_;
  if (s.finished) return fail(ErrFinished);
  s.finished = true;
  Result<SaveResult> r = s.err ? Result<SaveResult>(fail(*s.err))
                               : s.impl->verifyAndPlace(s.req, s.tmp, s.received, s.hash, filled);
  s.tmp.discard();
  s.claim.release();
  return r;
}

std::int64_t Upload::bytesReceived() const { return s_->received; }
const std::string& Upload::tempPath() const { return s_->tmp.path; }

// ---------------------------------------------------------------------------
// Spool

// Spooled content held in memory in fixed blocks: growing never copies and
// never holds two buffers at once, so memory stays at the content's size.
struct MemoryBlocks {
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t size = 0;

  void append(std::span<const char> data) {
    while (!data.empty()) {
      const std::size_t used = size % kBlock;
      if (used == 0 && size / kBlock == blocks.size()) blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      const std::size_t n = std::min(kBlock - used, data.size());
      std::memcpy(blocks[size / kBlock].get() + used, data.data(), n);
      size += n;
      data = data.subspan(n);
    }
  }
  template <class File>
  Status writeTo(File& file) const {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t n = std::min(kBlock, size - i * kBlock);
      if (auto s = file.append(std::span<const char>(blocks[i].get(), n)); !s) return s;
    }
    return {};
  }
  void clear() {
    blocks.clear();
    blocks.shrink_to_fit();
    size = 0;
  }
};

struct Spool::State {
  std::shared_ptr<Service::Impl> impl;
  std::string requestID;
  MemoryBlocks mem;
  TempFile file;
  SpaceWatch watch;
  Sha256 hash;
  std::int64_t size = 0;
  std::optional<Error> err;
  bool consumed = false;

  Status spill() {
    if (auto s = impl->ensureTempDir(); !s) return s;
    auto f = impl->openTemp(requestID);
    if (!f) return fail(f.error());
    file = std::move(*f);
    if (auto s = mem.writeTo(file); !s) return s;
    mem.clear();
    return {};
  }

  Status append(std::span<const char> data) {
    if (auto s = hash.update(data); !s) return s;
    if (!file.open() && mem.size + data.size() <= kSpoolMemoryLimit) {
      mem.append(data);
      return {};
    }
    // Room for what is in memory, this piece and whatever else is expected,
    // asked before the file exists; then as it grows.
    const std::uint64_t before = file.open() ? file.written : 0;
    const std::uint64_t adding = file.open() ? data.size() : mem.size + data.size();
    if (auto s = watch.before(*impl, before, adding); !s) return s;
    if (!file.open()) {
      if (auto s = spill(); !s) return s;
    }
    return file.append(data);
  }
};

Spool::Spool(std::unique_ptr<State> s) : s_(std::move(s)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

Status Spool::write(std::span<const char> data) {
  if (!s_ || s_->consumed) return fail(ErrFinished);
  State& s = *s_;
  if (s.err) return fail(*s.err);
  if (data.empty()) return {};
  if (auto st = s.append(data); !st) {
    s.err = st.error();
    s.file.discard();
    s.mem.clear();
    return st;
  }
  s.size += static_cast<std::int64_t>(data.size());
  return {};
}

std::int64_t Spool::size() const { return s_ ? s_->size : 0; }
bool Spool::onDisk() const { return s_ && s_->file.open(); }
const std::string& Spool::path() const {
  static const std::string kNone;
  return s_ ? s_->file.path : kNone;
}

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
  if (auto v = ValidateRequest(req); !v) return fail(v.error());
  if (content == nullptr) return fail(ErrMissingContent);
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

Spool Service::NewSpool(std::string_view requestID, std::uint64_t expectedBytes) const {
  auto st = std::make_unique<Spool::State>();
  st->impl = impl_;
  st->requestID = std::string(requestID);
  st->watch.expected = expectedBytes;
  return Spool(std::move(st));
}

Result<SaveResult> Service::SaveSpooled(const SaveRequest& req, Spool&& spool, SaveResult* filled,
                                        const CancelToken& cancel) const {
  Spool local(std::move(spool));  // whatever happens, its file goes with it
  if (auto v = ValidateRequest(req); !v) return fail(v.error());
  if (!local.s_ || local.s_->consumed) return fail(ErrFinished);
  Spool::State& s = *local.s_;
  s.consumed = true;

  const std::uint64_t spooled = s.file.open() ? static_cast<std::uint64_t>(s.size) : 0;
  auto prep = impl_->prepare(req, spooled, cancel);
  if (!prep) return fail(prep.error());
  if (prep->skipped) return std::move(*prep->skipped);
  if (s.err) return fail(*s.err);

  if (s.size != req.FileSize) return fail(ErrSizeMismatch);
  auto digest = s.hash.hex();
  if (!digest) return fail(digest.error());
  if (*digest != req.SHA256) return fail(ErrHashMismatch);

  if (!s.file.open()) {
    auto f = impl_->openTemp(req.RequestID);
    if (!f) return fail(f.error());
    s.file = std::move(*f);
    if (auto w = s.mem.writeTo(s.file); !w) return fail(w.error());
    s.mem.clear();
  }
  return impl_->place(req, s.file, filled);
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
