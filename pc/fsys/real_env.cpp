// The operating system behind Env: thin wrappers with the engine's error texts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/fsutil.hpp"
#include "pc/fsys/env.hpp"

namespace tw::fsys {

namespace {

// Holds no state, so calls from several threads need no lock here. Errors take errno straight
// after the failing call, before anything else can overwrite it.
class RealEnv final : public Env {
 public:
  Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    // O_CLOEXEC is set in the open itself; adding it afterwards would leave a gap in which another
    // thread's fork and exec could inherit the descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(Error::Sys("open", path, errno));
    return fd;
  }

  Result<int> OpenAt(int dirFd, const std::string& name, int flags, const std::string& path) override {
    // No mode is passed, so flags must not ask for a file to be created.
    const int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Sys("open", path, errno));
    return fd;
  }

  // Retries when a signal interrupts the read before any data arrived. A short count is returned
  // as it is, so callers wanting more must call again.
  Result<std::size_t> Read(int fd, std::span<char> buf, const std::string& path) override {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(Error::Sys("read", path, errno));
    }
  }

  Result<struct stat> FStat(int fd, const std::string& path) override {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Fail(Error::Sys("stat", path, errno));
    return st;
  }

  Result<std::vector<DirEntry>> ReadDir(int dirFd, const std::string& path) override {
    // The stream takes a descriptor of its own, so the caller's stays open;
    // the copy shares its position, which is rewound first.
    const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Fail(Error::Sys("open", path, errno));
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      // Saved because close may change errno. The duplicate is still ours to close here; once
      // fdopendir succeeds, closedir does it.
      const int err = errno;
      ::close(own);
      return Fail(Error::Sys("open", path, err));
    }
    ::rewinddir(dir);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it must be zero before each call.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        const int err = errno;
        ::closedir(dir);
        // An error part way drops the entries gathered so far instead of returning an incomplete
        // list.
        if (err != 0) return Fail(Error::Sys("readdirent", path, err));
        return out;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the dirent may be overwritten by the next readdir.
      out.push_back({std::string(name), e->d_type});
    }
  }

  Status Write(int fd, std::span<const char> data, const std::string& path) override {
    // Passed with its length, so NUL bytes in the data are kept.
    return WriteAll(fd, std::string_view(data.data(), data.size()), path);
  }

  Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset, const std::string& path) override {
    for (;;) {
      // pread leaves the file position alone, so ReadAt does not disturb a Read on the same
      // descriptor.
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(Error::Sys("read", path, errno));
    }
  }

  // Covers the file's contents, not its name in the directory; a new or renamed entry needs
  // SyncDir as well.
  Status DataSync(int fd, const std::string& path) override {
    if (::fdatasync(fd) != 0) return Fail(Error::Sys("fdatasync", path, errno));
    return {};
  }

  Status SetModTime(int fd, std::int64_t secs, const std::string& path) override {
    // The first element is the access time, and UTIME_OMIT in its nanoseconds leaves that
    // unchanged. The modification time gets whole seconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
    if (::futimens(fd, times) != 0) return Fail(Error::Sys("utimensat", path, errno));
    return {};
  }

  Status Close(int fd, const std::string& path) override {
    // Not retried on EINTR, unlike the reads: Linux has already released the descriptor, and a
    // second close could hit one that another thread has just opened.
    if (::close(fd) != 0) return Fail(Error::Sys("close", path, errno));
    return {};
  }

  Result<struct stat> Stat(const std::string& path, bool follow) override {
    struct stat st{};
    // With follow false a symbolic link is described itself, so a dangling one still succeeds.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      return Fail(Error::Sys(follow ? "stat" : "lstat", path, errno));
    }
    return st;
  }

  // The tw:: is needed here and in the two wrappers like it; without it the name would find the
  // member function itself.
  Status MkdirAll(const std::string& dir, mode_t mode) override { return tw::MkdirAll(dir, mode); }

  Status Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return Fail(Error::Sys("chmod", path, errno));
    return {};
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return tw::RenameNoReplace(from, to);
  }

  Status SyncDir(const std::string& dir) override { return tw::SyncDir(dir); }

  Status Unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(Error::Sys("remove", path, errno));
    return {};
  }

  Result<std::uint64_t> FreeSpace(const std::string& path) override {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return Fail(Error::Sys("statvfs", path, errno));
    // f_bavail leaves out blocks reserved for root and is counted in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000. The casts keep the product in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  }
};

}  // namespace

Env& Real() {
  // Built on the first call, which C++ makes safe even when several threads arrive at once.
  static RealEnv env;
  return env;
}

}  // namespace tw::fsys
