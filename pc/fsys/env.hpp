// The file-system calls of the engine's writing paths, behind one small
// interface: a save, a cloud receive's sealed object, the index backup of a
// rebuild. Real() is the operating system; tests put a FaultEnv in front of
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

#include "common/error.hpp"

namespace tw::fsys {

class Env {
 public:
  virtual ~Env() = default;

  // open(2) with O_CLOEXEC added: the new descriptor.
  virtual Result<int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // Writes all of data at the file's position, going on after short writes.
  virtual Status Write(int fd, std::span<const char> data, const std::string& path) = 0;
  // Reads up to buf.size() bytes at offset; 0 at the end of the file.
  virtual Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset, const std::string& path) = 0;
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
