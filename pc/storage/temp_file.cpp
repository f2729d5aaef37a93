/*
 * Writes a save's content to a temporary file and keeps the set of names in use, so that stale
 * files can be swept while saves run. Appends start writeback early, which leaves less for the
 * final flush. Flush and FlushAndClose report disk errors; Discard then closes and unlinks, while
 * Forget only gives up the name.
 */
#include "pc/storage/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/fsutil.hpp"

namespace tw::storage::detail {

namespace {

// A temporary file asks the kernel to start writing its new data to disk
// after every this many bytes.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

}  // namespace

// The lock spans open and insert, so RemoveIfStale cannot meet a new file that is not yet
// registered. A failed open registers nothing.
Result<int> TempRegistry::Create(const std::string& path) {
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(const int fd, fs_.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  inUse_.insert(path);
  return fd;
}

void TempRegistry::Drop(const std::string& path) {
  std::lock_guard lock(mu_);
  inUse_.erase(path);
}

Result<bool> TempRegistry::RemoveIfStale(const std::string& path, TimePoint cutoff) {
  std::lock_guard lock(mu_);
  // Age alone is not enough: SetModTime can give a file still in use an old time.
  if (inUse_.contains(path)) return false;
  auto found = fs_.Stat(path, false);
  if (!found) {
    if (Is(found.error(), ErrNotExist)) return false;
    return Fail(found.error());
  }
  const struct stat& st = *found;
  if (!S_ISREG(st.st_mode)) return false;
  const TimePoint mtime{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  // A file dated exactly at the cutoff stays.
  if (mtime >= cutoff) return false;
  if (auto gone = fs_.Unlink(path); !gone && !Is(gone.error(), ErrNotExist)) return Fail(gone.error());
  return true;
}

TempFile::TempFile(TempFile&& o) noexcept
    : FD(std::exchange(o.FD, -1)),
      Path(std::move(o.Path)),
      Registry(std::move(o.Registry)),
      Written(o.Written),
      Started(o.Started),
      Flusher(std::move(o.Flusher)) {
  // A moved-from string may keep its text, and Discard on the source would then unlink the file.
  o.Path.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Discard();
    FD = std::exchange(o.FD, -1);
    Path = std::move(o.Path);
    o.Path.clear();
    Registry = std::move(o.Registry);
    Written = o.Written;
    Started = o.Started;
    Flusher = std::move(o.Flusher);
  }
  return *this;
}

Status TempFile::Append(std::span<const char> data) {
  TW_RETURN_IF_ERROR(Registry->Fs().Write(FD, data, Path));
  Written += data.size();
  // With 5 MiB written, a 4 MiB append gives 9 - 0 >= 8, so all 9 MiB are started; the next start
  // comes at 17 MiB or more.
  if (Written - Started >= kWritebackStep) {
    (void)::sync_file_range(FD, static_cast<off_t>(Started), static_cast<off_t>(Written - Started),
                            SYNC_FILE_RANGE_WRITE);
    Started = Written;
    if (!Flusher && Written >= BackgroundFlush::kStep) {
      try {
        Flusher = std::make_unique<BackgroundFlush>(FD, Path, Registry->Fs());
      } catch (const std::system_error&) {
        // No thread to be had: the flush before the rename does it all.
      }
    }
    if (Flusher) Flusher->Wrote(Written);
  }
  return {};
}

Status TempFile::Flush() {
  if (Flusher) {
    const auto err = Flusher->Stop();
    Flusher.reset();
    // A later sync may not repeat an error already reported on this descriptor, so it must be
    // returned here.
    if (err) return Fail(*err);
  }
  return Registry->Fs().DataSync(FD, Path);
}

Status TempFile::SetModTime(std::int64_t secs) { return Registry->Fs().SetModTime(FD, secs, Path); }

Status TempFile::FlushAndClose() {
  TW_RETURN_IF_ERROR(Flush());
  // FD is -1 even if the close fails, so Discard cannot close a reused descriptor number.
  return Registry->Fs().Close(std::exchange(FD, -1), Path);
}

void TempFile::Discard() {
  Flusher.reset();  // waits for a flush in progress on fd
  // Nothing to report to: a file whose removal fails is left for the sweep.
  if (FD >= 0) std::ignore = Registry->Fs().Close(FD, Path);
  FD = -1;
  if (!Path.empty()) std::ignore = Registry->Fs().Unlink(Path);
  // The name stays registered until after the unlink.
  Forget();
}

void TempFile::Forget() {
  if (!Path.empty() && Registry) Registry->Drop(Path);
  Path.clear();
}

}  // namespace tw::storage::detail
