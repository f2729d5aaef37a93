// The file-system calls of the engine's save, cloud receive, rebuild and
// index open, behind one small interface. Real() is the operating system; tests put a FaultEnv in front of
// it to fail a chosen call and check that the caller cleans up after itself.
//
// Every error is a platform error in the engine's usual form
// ("op path: reason", errno kept), so callers test it with Is(err, ErrNotExist)
// or Errnum() as they would a direct call's. All methods may be called from
// any number of threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tw::fsys {

// One entry of a directory as readdir(3) gives it.
struct DirEntry {
  std::string Name;
  unsigned char Type = 0;  // d_type: DT_REG, DT_DIR, ..., DT_UNKNOWN where the file system does not record it
};

class Env {
 public:
  virtual ~Env() = default;

  // open(2) with O_CLOEXEC added: the new descriptor.
  virtual Result<int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // openat(2) of name in the directory dirFd, O_CLOEXEC added; path is the
  // file's path for errors.
  virtual Result<int> OpenAt(int dirFd, const std::string& name, int flags, const std::string& path) = 0;
  // Writes all of data at the file's position, going on after short writes.
  virtual Status Write(int fd, std::span<const char> data, const std::string& path) = 0;
  // Reads up to buf.size() bytes at offset; 0 at the end of the file.
  virtual Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset, const std::string& path) = 0;
  // Reads up to buf.size() bytes at the file's position; 0 at its end.
  virtual Result<std::size_t> Read(int fd, std::span<char> buf, const std::string& path) = 0;
  // fstat(2).
  virtual Result<struct stat> FStat(int fd, const std::string& path) = 0;
  // Every entry of the directory open as dirFd but "." and "..", in the
  // order the file system gives them. dirFd stays open and usable.
  virtual Result<std::vector<DirEntry>> ReadDir(int dirFd, const std::string& path) = 0;
  // The file's data is on disk (fdatasync).
  virtual Status DataSync(int fd, const std::string& path) = 0;
  // Sets the modification time to secs since 1970, leaving the access time.
  virtual Status SetModTime(int fd, std::int64_t secs, const std::string& path) = 0;
  // Closes fd; the descriptor is gone even when an error is returned.
  virtual Status Close(int fd, const std::string& path) = 0;

  // stat(2), or lstat(2) when follow is false.
  virtual Result<struct stat> Stat(const std::string& path, bool follow) = 0;
  // Creates dir and any missing parents with mode; existing ones stay as they are.
  virtual Status MkdirAll(const std::string& dir, mode_t mode) = 0;
  virtual Status Chmod(const std::string& path, mode_t mode) = 0;
  // Renames from to to unless to exists (then ErrExist and nothing moves).
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Makes the entries of dir durable.
  virtual Status SyncDir(const std::string& dir) = 0;
  virtual Status Unlink(const std::string& path) = 0;
  // Free bytes for an unprivileged user on the file system holding path.
  virtual Result<std::uint64_t> FreeSpace(const std::string& path) = 0;
};

// The operating system's file system. Lives as long as the process.
Env& Real();

}  // namespace tw::fsys
