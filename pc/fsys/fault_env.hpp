// An Env that passes every call on to another one, except the Nth call after
// it is armed, which fails with a chosen errno and changes nothing on disk
// (a failed Close still closes the descriptor, as close(2) does). Tests run
// an operation failing call 1, 2, 3, ... until one runs through.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "pc/fsys/env.hpp"

namespace tw::fsys {

class FaultEnv final : public Env {
 public:
  explicit FaultEnv(Env& base = Real()) : base_(base) {}

  // Counting from 0 again, call number n (from 1) fails with err; 0 fails none.
  void FailCall(int n, int err);
  // Calls made since FailCall.
  int Calls() const { return calls_.load(); }
  // Whether the chosen call has come and failed.
  bool Fired() const;
  // The failed call's operation and path ("unlink /t/x"), "" before it fired.
  std::string FailedCall() const;

  Result<int> Open(const std::string& path, int flags, mode_t mode) override;
  Result<int> OpenAt(int dirFd, const std::string& name, int flags, const std::string& path) override;
  Status Write(int fd, std::span<const char> data, const std::string& path) override;
  Result<std::size_t> Read(int fd, std::span<char> buf, const std::string& path) override;
  Result<struct stat> FStat(int fd, const std::string& path) override;
  Result<std::vector<DirEntry>> ReadDir(int dirFd, const std::string& path) override;
  Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset, const std::string& path) override;
  Status DataSync(int fd, const std::string& path) override;
  Status SetModTime(int fd, std::int64_t secs, const std::string& path) override;
  Status Close(int fd, const std::string& path) override;
  Result<struct stat> Stat(const std::string& path, bool follow) override;
  Status MkdirAll(const std::string& dir, mode_t mode) override;
  Status Chmod(const std::string& path, mode_t mode) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Status SyncDir(const std::string& dir) override;
  Status Unlink(const std::string& path) override;
  Result<std::uint64_t> FreeSpace(const std::string& path) override;

 private:
  // The injected error when this call is the chosen one.
  std::optional<Error> fault(std::string_view op, const std::string& path);

  Env& base_;
  std::atomic<int> calls_ = 0;
  std::atomic<int> failAt_ = 0;
  int err_ = 0;
  mutable std::mutex mu_;
  std::string failed_;
};

}  // namespace tw::fsys
