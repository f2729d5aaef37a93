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

int TempRegistry::Create(const std::string& path) {
  std::lock_guard lock(mu_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  inUse_.insert(path);
  return fd;
}

void TempRegistry::Drop(const std::string& path) {
  std::lock_guard lock(mu_);
  inUse_.erase(path);
}

Result<bool> TempRegistry::RemoveIfStale(const std::string& path, TimePoint cutoff) {
  std::lock_guard lock(mu_);
  if (inUse_.contains(path)) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::Sys("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return false;
  const TimePoint mtime{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  if (mtime >= cutoff) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::Sys("remove", path, errno));
  return true;
}

TempFile::TempFile(TempFile&& o) noexcept
    : FD(std::exchange(o.FD, -1)),
      Path(std::move(o.Path)),
      Registry(std::move(o.Registry)),
      Written(o.Written),
      Started(o.Started),
      Flusher(std::move(o.Flusher)) {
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
  if (auto s = WriteAll(FD, std::string_view(data.data(), data.size()), Path); !s) return s;
  Written += data.size();
  if (Written - Started >= kWritebackStep) {
    (void)::sync_file_range(FD, static_cast<off_t>(Started), static_cast<off_t>(Written - Started),
                            SYNC_FILE_RANGE_WRITE);
    Started = Written;
    if (!Flusher && Written >= BackgroundFlush::kStep) {
      try {
        Flusher = std::make_unique<BackgroundFlush>(FD);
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
    const int err = Flusher->Stop();
    Flusher.reset();
    if (err != 0) return Fail(Error::Sys("fdatasync", Path, err));
  }
  if (::fdatasync(FD) != 0) return Fail(Error::Sys("fdatasync", Path, errno));
  return {};
}

void TempFile::Discard() {
  Flusher.reset();  // waits for a flush in progress on fd
  if (FD >= 0) ::close(FD);
  FD = -1;
  if (!Path.empty()) ::unlink(Path.c_str());
  Forget();
}

void TempFile::Forget() {
  if (!Path.empty() && Registry) Registry->Drop(Path);
  Path.clear();
}

}  // namespace tw::storage::detail
