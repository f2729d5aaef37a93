// Start-up services of the engine: the fixed paths, the target-directory
// check, the lock that keeps one engine per target directory, the listen
// port and the temporary area.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/fsys/target_names.hpp"

namespace tw::runtime {

inline constexpr ErrorKind ErrNotADirectory{"target path is not a directory"};

inline constexpr const char* kWriteProbePrefix = fsys::kWriteProbePrefix.data();

// Another engine process holds the target directory's lock.
inline constexpr ErrorKind ErrTargetLocked{"target directory is in use by another engine process"};
// The lock file, inside the temporary area.
inline constexpr const char* kLockFileName = fsys::kLockFileName.data();

std::string ConfigPath(const std::string& home);  // home/.tidewell/config.json
std::string LogDir(const std::string& home);      // home/.tidewell/logs
std::string IndexPath(const std::string& target);  // target/.tidewell-index.sqlite
std::string TempDir(const std::string& target);    // target/.tidewell-tmp

// The path must be a directory (symbolic links followed) in which a file can
// be created: a probe file is created exclusively (0600) and removed again.
Status ValidateTargetDir(const std::string& path);

// An exclusive lock on a target directory: an advisory lock (flock) on the
// directory itself, which nobody can delete behind the engine's back, and
// one on TempDir(target)/engine.lock, which holds the owner's process id
// for the message a second engine prints (and is the only lock where the
// file system refuses to lock a directory, as NFS does). The kernel
// releases both when the process ends, however it ends; the file stays.
class TargetLock {
 public:
  TargetLock() = default;
  ~TargetLock();
  TargetLock(TargetLock&& o) noexcept : dirFd_(o.dirFd_), fileFd_(o.fileFd_) { o.dirFd_ = o.fileFd_ = -1; }
  TargetLock& operator=(TargetLock&& o) noexcept;
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  bool Held() const { return fileFd_ >= 0; }

 private:
  friend Result<TargetLock> LockTargetDir(const std::string& target);
  void close();
  int dirFd_ = -1;
  int fileFd_ = -1;
};

// Takes the target directory's lock without waiting. Creates the temporary
// area (0700) and the lock file (0600) when missing; changes nothing when
// the lock is held elsewhere, even when its file has been deleted: that is
// ErrTargetLocked, its text naming the holder's process id when the file
// gives one.
Result<TargetLock> LockTargetDir(const std::string& target);

// A bound and listening IPv4 TCP socket on all interfaces. The engine holds
// it from the port choice until the HTTP server serves on it, so the port it
// announces is never taken by another program in between.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  ~Listener();
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  int FD() const { return fd_; }
  // Hands the descriptor to its next owner.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on 0.0.0.0:preferred when preferred is 1 or more and that works;
// otherwise on a port the system chooses. A busy preferred port is not an
// error; only failing to get any port is.
Result<Listener> ChoosePort(std::int64_t preferred);

// Creates the temporary area (0700, parents too), removes every regular file
// in it but the lock file, whatever its age, and sets its mode to 0700. Only
// for the holder of the target directory's lock, before anything else of
// the engine writes there: no file in the area can then be in use.
Status CleanupTempDir(const std::string& dir);

}  // namespace tw::runtime
