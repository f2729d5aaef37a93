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

int TempRegistry::create(const std::string& path) {
  std::lock_guard lock(mu_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  inUse_.insert(path);
  return fd;
}

void TempRegistry::drop(const std::string& path) {
  std::lock_guard lock(mu_);
  inUse_.erase(path);
}

Result<bool> TempRegistry::removeIfStale(const std::string& path, TimePoint cutoff) {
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

TempFile::TempFile(TempFile&& o) noexcept
    : fd(std::exchange(o.fd, -1)),
      path(std::move(o.path)),
      registry(std::move(o.registry)),
      written(o.written),
      started(o.started),
      flusher(std::move(o.flusher)) {
  o.path.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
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

Status TempFile::append(std::span<const char> data) {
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

Status TempFile::flush() {
  if (flusher) {
    const int err = flusher->stop();
    flusher.reset();
    if (err != 0) return fail(Error::sys("fdatasync", path, err));
  }
  if (::fdatasync(fd) != 0) return fail(Error::sys("fdatasync", path, errno));
  return {};
}

void TempFile::discard() {
  flusher.reset();  // waits for a flush in progress on fd
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!path.empty()) ::unlink(path.c_str());
  forget();
}

void TempFile::forget() {
  if (!path.empty() && registry) registry->drop(path);
  path.clear();
}

}  // namespace tw::storage::detail
