/*
 * Prepares a target directory and a listening port for one engine process. The order matters:
 * LockTargetDir creates the temporary area and holds its lock file, and CleanupTempDir then
 * empties that area and passes over the lock file by name. TargetLock and Listener own their
 * descriptors, with -1 meaning none, so an early return on an error closes whatever was opened
 * until then. Failed system calls come back as errors carrying the call, its path or address, and
 * errno.
 */
#include "pc/runtime/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "common/fsutil.hpp"

namespace tw::runtime {

std::string ConfigPath(const std::string& home) { return JoinPath(home, ".tidewell", "config.json"); }
std::string LogDir(const std::string& home) { return JoinPath(home, ".tidewell", "logs"); }
std::string IndexPath(const std::string& target) { return JoinPath(target, fsys::kIndexFileName); }
std::string TempDir(const std::string& target) { return JoinPath(target, fsys::kTempDirName); }

Status ValidateTargetDir(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Sys("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrNotADirectory);

  // mkostemp replaces the six X's in place, so probe afterwards holds the real file name that
  // unlink and the error texts need.
  std::string probe = JoinPath(path, std::string(kWriteProbePrefix) + "XXXXXX");
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);  // exclusive, mode 0600
  if (fd < 0) return Fail(Error::Sys("open", probe, errno));
  // Each errno is saved at once because the next call may overwrite it. The probe is unlinked even
  // when close fails, and only then is either failure reported.
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  const int unlinkErr = ::unlink(probe.c_str()) == 0 ? 0 : errno;
  if (closeErr != 0) return Fail(Error::Sys("close", probe, closeErr));
  if (unlinkErr != 0) return Fail(Error::Sys("remove", probe, unlinkErr));
  return {};
}

// Closing the descriptors drops the flock locks. Resetting both to -1 makes a second call
// harmless.
void TargetLock::close() {
  if (fileFd_ >= 0) ::close(fileFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = fileFd_ = -1;
}

TargetLock::~TargetLock() { close(); }

TargetLock& TargetLock::operator=(TargetLock&& o) noexcept {
  // Without this check a self-move would close the very lock it is meant to keep.
  if (this != &o) {
    close();
    dirFd_ = std::exchange(o.dirFd_, -1);
    fileFd_ = std::exchange(o.fileFd_, -1);
  }
  return *this;
}

namespace {

// ErrTargetLocked, naming the holder's process id when its lock file gives one.
Error targetLocked(const std::string& lockFile) {
  std::string pid;
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    // Reads at most 23 bytes: "4711\n" becomes "4711" once the newline is stripped.
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    pid.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // An empty file, as between the holder's truncate and write, or any non-digit falls through to
  // the plain error without a pid.
  if (!pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::Tagged(std::string(ErrTargetLocked.Text) + " (pid " + pid + ")", {&ErrTargetLocked});
  }
  return Error(ErrTargetLocked);
}

}  // namespace

Result<TargetLock> LockTargetDir(const std::string& target) {
  const std::string dir = TempDir(target);
  const std::string path = JoinPath(dir, kLockFileName);

  // The directory first: deleting the lock file, or the whole temporary
  // area, must not let a second engine in. A directory the owner may write
  // but not read (mode 0300) cannot be opened, and some file systems (NFS
  // locks for writing underneath) cannot lock a directory opened for
  // reading: there the file's lock is the only lock.
  const int dirFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 && errno != EACCES) return Fail(Error::Sys("open", target, errno));
  TargetLock lock;
  // Owned before the first flock, so every return below closes it. It may be -1 after EACCES.
  lock.dirFd_ = dirFd;
  if (dirFd >= 0 && ::flock(dirFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return Fail(targetLocked(path));
  }

  TW_RETURN_IF_ERROR(MkdirAll(dir, 0700));
  // Read and write: a lock over NFS is a write lock underneath.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  lock.fileFd_ = fd;
  // Unlike the directory's lock, this one is required: any failure ends the attempt.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(Error::Sys("flock", path, errno));
    return Fail(targetLocked(path));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating waits until the lock is held, so a losing engine never wipes the holder's pid.
  // Without it, "123\n" written over "45678\n" would leave "123\n8\n".
  if (::ftruncate(fd, 0) != 0) return Fail(Error::Sys("truncate", path, errno));
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Fail(Error::Sys("write", path, errno));
  }
  return lock;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {

Result<Listener> listenOn(int port) {
  const std::string addr = "0.0.0.0:" + std::to_string(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Sys("listen tcp", addr, errno));
  // Takes ownership with a provisional port 0, so the failure returns below close the socket.
  Listener l(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(Error::Sys("listen tcp", addr, errno));
  if (::listen(fd, SOMAXCONN) != 0) return Fail(Error::Sys("listen tcp", addr, errno));
  // With port 0 the kernel picks the number at bind time, so the real one is read back.
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(Error::Sys("listen tcp", addr, errno));
  }
  // Release empties l, whose destructor would otherwise close the socket being returned.
  return Listener(l.Release(), ntohs(sa.sin_port));
}

}  // namespace

Result<Listener> ChoosePort(std::int64_t preferred) {
  // The range check comes before the cast to 16 bits, which would turn 70000 into 4464.
  if (preferred >= 1 && preferred <= 65535) {
    if (auto l = listenOn(static_cast<int>(preferred))) return l;
  }
  return listenOn(0);
}

Status CleanupTempDir(const std::string& dir) {
  TW_RETURN_IF_ERROR(MkdirAll(dir, 0700));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::Sys("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(Error::Sys("readdirent", dir, readErr));
  // Sorting makes the order of removal, and so the first error reported, independent of the
  // directory's own order.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    // Unlinking it would let a later engine create and lock a new file while this one still holds
    // the old.
    if (name == kLockFileName) continue;
    const std::string p = JoinPath(dir, name);
    struct stat st{};
    // lstat examines a symbolic link itself, so links are not taken for regular files and stay, as
    // directories do.
    if (::lstat(p.c_str(), &st) != 0) return Fail(Error::Sys("lstat", p, errno));
    if (S_ISREG(st.st_mode) && ::unlink(p.c_str()) != 0) return Fail(Error::Sys("remove", p, errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::Sys("chmod", dir, errno));
  return {};
}

}  // namespace tw::runtime
