/*
 * Wraps another Env and makes one numbered call fail. The overrides ask fault() first: it counts
 * the call and returns an error only for the chosen number, otherwise the call goes on to base_
 * unchanged. The operation names match those RealEnv puts in its errors, so an injected error
 * reads like a real one. The counters are atomic, while mu_ guards the errno and the record of the
 * failure.
 */
#include "pc/fsys/fault_env.hpp"

namespace tw::fsys {

// Clearing failed_ makes Fired() and FailedCall() speak of this arming only.
void FaultEnv::FailCall(int n, int err) {
  std::lock_guard lock(mu_);
  failed_.clear();
  err_ = err;
  calls_ = 0;
  failAt_ = n;
}

bool FaultEnv::Fired() const {
  std::lock_guard lock(mu_);
  // fault() records at least the operation name, so an empty string can only mean that nothing has
  // failed yet.
  return !failed_.empty();
}

std::string FaultEnv::FailedCall() const {
  std::lock_guard lock(mu_);
  return failed_;
}

// The atomic increment gives concurrent calls different numbers, so just one of them can match.
// With failAt_ at 2 the first call gets 1 and passes, the second gets 2 and fails, and later ones
// pass again. Counting starts at 1, so a failAt_ of 0 matches none.
std::optional<Error> FaultEnv::fault(std::string_view op, const std::string& path) {
  const int n = ++calls_;
  if (n != failAt_.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  failed_ = std::string(op) + " " + path;
  return Error::Sys(op, path, err_);
}

Result<int> FaultEnv::Open(const std::string& path, int flags, mode_t mode) {
  // Returning before base_ is what keeps a failed call from changing anything; here no file is
  // created and no descriptor exists to close.
  if (auto e = fault("open", path)) return Fail(*e);
  return base_.Open(path, flags, mode);
}

Result<int> FaultEnv::OpenAt(int dirFd, const std::string& name, int flags, const std::string& path) {
  // Reports the full path rather than name, as RealEnv does.
  if (auto e = fault("open", path)) return Fail(*e);
  return base_.OpenAt(dirFd, name, flags, path);
}

Result<std::size_t> FaultEnv::Read(int fd, std::span<char> buf, const std::string& path) {
  if (auto e = fault("read", path)) return Fail(*e);
  return base_.Read(fd, buf, path);
}

Result<struct stat> FaultEnv::FStat(int fd, const std::string& path) {
  if (auto e = fault("stat", path)) return Fail(*e);
  return base_.FStat(fd, path);
}

Result<std::vector<DirEntry>> FaultEnv::ReadDir(int dirFd, const std::string& path) {
  if (auto e = fault("readdirent", path)) return Fail(*e);
  return base_.ReadDir(dirFd, path);
}

Status FaultEnv::Write(int fd, std::span<const char> data, const std::string& path) {
  // One Write is one call in the count, however many system calls base_ needs for it.
  if (auto e = fault("write", path)) return Fail(*e);
  return base_.Write(fd, data, path);
}

Result<std::size_t> FaultEnv::ReadAt(int fd, std::span<char> buf, std::uint64_t offset, const std::string& path) {
  // Shares its operation name with Read, so FailedCall() does not tell the two apart.
  if (auto e = fault("read", path)) return Fail(*e);
  return base_.ReadAt(fd, buf, offset, path);
}

Status FaultEnv::DataSync(int fd, const std::string& path) {
  if (auto e = fault("fdatasync", path)) return Fail(*e);
  return base_.DataSync(fd, path);
}

Status FaultEnv::SetModTime(int fd, std::int64_t secs, const std::string& path) {
  if (auto e = fault("utimensat", path)) return Fail(*e);
  return base_.SetModTime(fd, secs, path);
}

Status FaultEnv::Close(int fd, const std::string& path) {
  // The one override that calls base_ even when failing; the caller gets the injected error,
  // whatever the real close returned.
  if (auto e = fault("close", path)) {
    std::ignore = base_.Close(fd, path);  // the descriptor goes either way
    return Fail(*e);
  }
  return base_.Close(fd, path);
}

Result<struct stat> FaultEnv::Stat(const std::string& path, bool follow) {
  if (auto e = fault(follow ? "stat" : "lstat", path)) return Fail(*e);
  return base_.Stat(path, follow);
}

Status FaultEnv::MkdirAll(const std::string& dir, mode_t mode) {
  // Counted once, even when several parents would be created.
  if (auto e = fault("mkdir", dir)) return Fail(*e);
  return base_.MkdirAll(dir, mode);
}

Status FaultEnv::Chmod(const std::string& path, mode_t mode) {
  if (auto e = fault("chmod", path)) return Fail(*e);
  return base_.Chmod(path, mode);
}

Status FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  // Both paths go into the path part, giving "rename from to".
  if (auto e = fault("rename", from + " " + to)) return Fail(*e);
  return base_.RenameNoReplace(from, to);
}

Status FaultEnv::SyncDir(const std::string& dir) {
  if (auto e = fault("fsync", dir)) return Fail(*e);
  return base_.SyncDir(dir);
}

Status FaultEnv::Unlink(const std::string& path) {
  // Recorded as "remove", the word RealEnv's Unlink uses.
  if (auto e = fault("remove", path)) return Fail(*e);
  return base_.Unlink(path);
}

Result<std::uint64_t> FaultEnv::FreeSpace(const std::string& path) {
  if (auto e = fault("statvfs", path)) return Fail(*e);
  return base_.FreeSpace(path);
}

}  // namespace tw::fsys
