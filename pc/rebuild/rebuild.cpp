#include "pc/rebuild/rebuild.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fsutil.hpp"
#include "common/text.hpp"

namespace tw::rebuild {

namespace {

// How far the workers may hash ahead of the file being consumed: this many
// files per worker, and at least kMinAhead.
constexpr std::size_t kAheadPerWorker = 32;
constexpr std::size_t kMinAhead = 64;

// Raised by the pipeline when it is being torn down; an unfinished hash
// then ends early and its result is dropped.
inline constexpr ErrorKind ErrCancelled{"hashing cancelled"};

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct DirDeleter {
  void operator()(DIR* d) const { ::closedir(d); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

tw::Result<MdPtr> fetchSHA256() {
  MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) return fail(Error::msg("sha256 is not available"));
  return md;
}

// One thread's hashing state: a digest context and the read buffer, reused
// from file to file.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()), buf_(new std::byte[kReadSize]) {}

  // Hashes the open descriptor fd (the file at path) to its end. fd stays open.
  tw::Result<FileHash> hash(int fd, const std::string& path, const std::atomic<bool>* stop) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(Error::sys("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(Error::wrap("open " + path, ErrNotRegular));
    // Read-ahead advice only pays for files of more than one read.
    if (st.st_size > static_cast<off_t>(kReadSize)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) return fail(Error::msg("sha256 init failed"));
    std::int64_t total = 0;
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return fail(ErrCancelled);
      const ssize_t n = ::read(fd, buf_.get(), kReadSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::sys("read", path, errno));
      }
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx_.get(), buf_.get(), static_cast<std::size_t>(n)) != 1) {
        return fail(Error::msg("sha256 update failed"));
      }
      total += n;
      // A short read that reaches the size the file had when it was opened
      // is its end; this spares small files the extra read that returns 0.
      if (static_cast<std::size_t>(n) < kReadSize && total >= st.st_size) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return fail(Error::msg("sha256 final failed"));
    return FileHash{.SHA256 = hexEncode(std::span<const std::uint8_t>(md, len)), .Size = total};
  }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
  std::unique_ptr<std::byte[]> buf_;
};

// O_NONBLOCK keeps an entry that turned into a FIFO since it was listed from
// blocking the open; the descriptor is refused as not regular right after.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The file `name` in the directory dirFd, never through a symbolic link.
tw::Result<FileHash> hashEntry(Hasher& h, int dirFd, const std::string& name, const std::string& path,
                               const std::atomic<bool>* stop) {
  Fd fd(::openat(dirFd, name.c_str(), kOpenFlags | O_NOFOLLOW));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  return h.hash(fd.get(), path, stop);
}

struct Listing {
  std::vector<std::string> files;  // regular, not hidden, in ascending byte order
  std::int64_t hidden = 0;
};

// The top level of the directory open as dir. Names beginning with a dot are
// only counted; of the others only regular files are kept. The kind comes
// from the directory entry itself, or from an lstat when the file system
// does not record it, so a symbolic link is never followed.
tw::Result<Listing> listEntries(DIR* dir, const std::string& targetDir) {
  struct Entry {
    std::string name;
    bool regular;
  };
  std::vector<Entry> entries;
  const int dirFd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return fail(Error::sys("readdirent", targetDir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN && name.front() != '.') {
      struct stat st{};
      if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return fail(Error::sys("lstat", joinPath(targetDir, name), errno));
      }
      regular = S_ISREG(st.st_mode);
    }
    entries.push_back({std::string(name), regular});
  }
  // std::string compares as unsigned bytes: ascending byte order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  Listing out;
  for (Entry& e : entries) {
    if (e.name.front() == '.') {
      ++out.hidden;
    } else if (e.regular) {
      out.files.push_back(std::move(e.name));
    }
  }
  return out;
}

// Hashes the listed files on a few threads, reading ahead of the caller, and
// hands the results out strictly in list order. A bounded window keeps the
// workers from running further ahead than kAheadPerWorker files each. With
// no worker thread (none requested, or none could be started) take() hashes
// on the caller's thread.
class Pipeline {
 public:
  Pipeline(int dirFd, const std::vector<std::string>& names, const std::vector<std::string>& paths,
           unsigned workers, const EVP_MD* md)
      : dirFd_(dirFd),
        names_(names),
        paths_(paths),
        md_(md),
        window_(std::max<std::size_t>(kMinAhead, kAheadPerWorker * workers)),
        slots_(window_) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked: the ones running suffice
      }
    }
    if (threads_.empty()) inline_.emplace(md_);
  }

  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The result for file i; calls must come with i = 0, 1, 2, ...
  tw::Result<FileHash> take(std::size_t i) {
    if (inline_) return hashEntry(*inline_, dirFd_, names_[i], paths_[i], nullptr);
    std::unique_lock lock(mu_);
    std::optional<tw::Result<FileHash>>& slot = slots_[i % window_];
    ready_.wait(lock, [&] { return slot.has_value(); });
    tw::Result<FileHash> r = std::move(*slot);
    slot.reset();
    consumed_ = i + 1;
    lock.unlock();
    room_.notify_all();
    return r;
  }

  // Ends hashing ahead and waits for the workers.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_.store(true, std::memory_order_relaxed);
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    Hasher h(md_);
    const std::size_t n = names_.size();
    std::unique_lock lock(mu_);
    for (;;) {
      room_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || next_ >= n || next_ < consumed_ + window_; });
      if (stop_.load(std::memory_order_relaxed) || next_ >= n) return;
      const std::size_t i = next_++;
      lock.unlock();
      tw::Result<FileHash> r = hashEntry(h, dirFd_, names_[i], paths_[i], &stop_);
      lock.lock();
      slots_[i % window_].emplace(std::move(r));
      if (i == consumed_) ready_.notify_one();  // the caller waits for exactly this one
    }
  }

  const int dirFd_;
  const std::vector<std::string>& names_;
  const std::vector<std::string>& paths_;
  const EVP_MD* md_;
  const std::size_t window_;

  std::mutex mu_;
  std::condition_variable ready_;  // a result arrived
  std::condition_variable room_;   // the window moved, or stop
  std::vector<std::optional<tw::Result<FileHash>>> slots_;  // ring: file i in slot i % window_
  std::size_t next_ = 0;      // next file to claim
  std::size_t consumed_ = 0;  // files taken by the caller
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::optional<Hasher> inline_;
};

// Writes the rows on a thread of its own, in the order they are added, so
// that waiting for a commit to reach the disk overlaps with hashing. Each
// transaction takes the rows queued while the one before was committing and
// while the writer lingers (kLinger, or until maxBatch rows are queued, or
// the pass ends), up to maxBatch rows: commits and their syncs stay few
// whether files are hashed fast or slowly. The caller waits only when
// maxPending rows are queued. Without a thread (none could be started) rows
// are written by add() in batches of maxBatch.
class RowWriter {
 public:
  RowWriter(index::DB& db, std::size_t maxBatch)
      : db_(db), maxBatch_(maxBatch), maxPending_(kPendingBatches * maxBatch) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // rows are written on the caller's thread
    }
  }
  ~RowWriter() { std::ignore = finish(); }  // callers who want the error call finish() first
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Queues a row. Fails with the insert error once a transaction has failed;
  // nothing added after that is written.
  Status add(index::MediaItem item) {
    if (!thread_.joinable()) {
      if (failed_) return fail(*failed_);
      pending_.push_back(std::move(item));
      if (pending_.size() >= maxBatch_) return writeInline();
      return {};
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return failed_.has_value() || pending_.size() < maxPending_; });
    if (failed_) return fail(*failed_);
    pending_.push_back(std::move(item));
    lock.unlock();
    queued_.notify_one();
    return {};
  }

  // Commits every queued row and ends the thread. Returns the first insert
  // error, if any (the rows before the failing one are committed).
  Status finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      queued_.notify_one();
      thread_.join();
    } else if (!failed_ && !pending_.empty()) {
      std::ignore = writeInline();  // its failure is kept in failed_, reported below
    }
    if (failed_) return fail(*failed_);
    return {};
  }

 private:
  static constexpr std::size_t kPendingBatches = 2;
  static constexpr std::chrono::milliseconds kLinger{200};

  void work() {
    std::vector<index::MediaItem> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      queued_.wait(lock, [&] { return done_ || !pending_.empty(); });
      if (pending_.empty()) return;  // done, and everything is written
      queued_.wait_for(lock, kLinger, [&] { return done_ || pending_.size() >= maxBatch_; });
      const std::size_t n = std::min(pending_.size(), maxBatch_);
      batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      lock.unlock();
      room_.notify_one();
      auto st = db_.InsertMediaBatch(batch);
      lock.lock();
      if (!st) {
        failed_ = st.error();
        pending_.clear();
        room_.notify_all();
        return;
      }
    }
  }

  Status writeInline() {
    const std::vector<index::MediaItem> batch(std::make_move_iterator(pending_.begin()),
                                              std::make_move_iterator(pending_.end()));
    pending_.clear();
    auto st = db_.InsertMediaBatch(batch);
    if (!st) failed_ = st.error();
    return st;
  }

  index::DB& db_;
  const std::size_t maxBatch_;
  const std::size_t maxPending_;
  std::mutex mu_;
  std::condition_variable queued_;  // rows queued, or done
  std::condition_variable room_;    // rows taken, or failed
  std::deque<index::MediaItem> pending_;
  bool done_ = false;
  std::optional<Error> failed_;
  std::thread thread_;
};

unsigned workerCount(unsigned requested, std::size_t files) {
  unsigned n = requested;
  if (n == 0) {
    n = std::thread::hardware_concurrency();
    if (n == 0) n = 2;
  }
  n = std::min(n, kMaxWorkers);
  return static_cast<unsigned>(std::min<std::size_t>(n, files));
}

}  // namespace

tw::Result<FileHash> HashFile(const std::string& path) {
  auto md = fetchSHA256();
  if (!md) return fail(md.error());
  Fd fd(::open(path.c_str(), kOpenFlags));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  Hasher h(md->get());
  return h.hash(fd.get(), path, nullptr);
}

tw::Result<std::string> BackupCorruptedIndex(const std::string& indexPath, TimePoint now) {
  struct stat st{};
  if (::stat(indexPath.c_str(), &st) != 0) return fail(Error::sys("stat", indexPath, errno));
  std::string backup = indexPath + ".bak-" + formatLocal(now, "%Y%m%d-%H%M%S");
  // Never over an older backup: a damaged index is moved, never lost.
  if (auto moved = renameNoReplace(indexPath, backup); !moved) return fail(moved.error());
  // A rollback journal left by the damaged file goes with it: beside the
  // fresh index it would be taken for that index's own unfinished write.
  const std::string journal = indexPath + "-journal";
  // One that cannot be moved stays: SQLite never plays a journal back into
  // an empty database, which is what the fresh index starts as.
  if (::lstat(journal.c_str(), &st) == 0) std::ignore = renameNoReplace(journal, backup + "-journal");
  return backup;
}

tw::Result<Result> Run(const std::string& targetDir, index::DB& db, const RunOptions& options) {
  // Done before the listing, never beside it: the journal of a transaction
  // still open would be listed and counted as a hidden entry.
  if (auto st = db.ClearMedia(); !st) return fail(st.error());

  std::unique_ptr<DIR, DirDeleter> dir(::opendir(targetDir.c_str()));
  if (!dir) return fail(Error::sys("open", targetDir, errno));
  auto listing = listEntries(dir.get(), targetDir);
  if (!listing) return fail(listing.error());

  Result res;
  res.HiddenSkipped = listing->hidden;
  const std::vector<std::string>& names = listing->files;
  if (names.empty()) return res;

  auto md = fetchSHA256();
  if (!md) return fail(md.error());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(joinPath(targetDir, name));

  Pipeline pipeline(::dirfd(dir.get()), names, paths, workerCount(options.Workers, names.size()), md->get());
  RowWriter writer(db, std::max<std::size_t>(1, options.BatchSize));
  std::unordered_set<std::string> seen;
  seen.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto h = pipeline.take(i);
    if (!h) {
      // The rows of every file before this one still go in; an insert error
      // among them came first and is the one reported.
      pipeline.stop();
      if (auto st = writer.finish(); !st) return fail(st.error());
      return fail(h.error());
    }
    ++res.Scanned;
    std::string key = h->SHA256;
    key.push_back(':');
    key += std::to_string(h->Size);
    if (!seen.insert(std::move(key)).second) {
      ++res.DuplicatesSkipped;
      continue;
    }
    auto added = writer.add(index::MediaItem{
        .DeviceID = "",
        .LocalAssetID = "",
        .OriginalFilename = names[i],
        .SHA256 = std::move(h->SHA256),
        .FileSize = h->Size,
        .MediaType = kImportedMediaType,
        .StoredPath = paths[i],
        .CreatedAt = "",
    });
    if (!added) return fail(added.error());
    ++res.Indexed;
  }
  pipeline.stop();
  if (auto st = writer.finish(); !st) return fail(st.error());
  return res;
}

}  // namespace tw::rebuild
