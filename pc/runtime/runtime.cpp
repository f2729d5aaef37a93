#include "pc/runtime/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/fsutil.hpp"

namespace tw::runtime {

std::string ConfigPath(const std::string& home) { return joinPath(home, ".tidewell", "config.json"); }
std::string LogDir(const std::string& home) { return joinPath(home, ".tidewell", "logs"); }
std::string IndexPath(const std::string& target) { return joinPath(target, ".tidewell-index.sqlite"); }
std::string TempDir(const std::string& target) { return joinPath(target, ".tidewell-tmp"); }

Status ValidateTargetDir(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::sys("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrNotADirectory);

  std::string probe = joinPath(path, std::string(kWriteProbePrefix) + "XXXXXX");
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);  // exclusive, mode 0600
  if (fd < 0) return fail(Error::sys("open", probe, errno));
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  const int unlinkErr = ::unlink(probe.c_str()) == 0 ? 0 : errno;
  if (closeErr != 0) return fail(Error::sys("close", probe, closeErr));
  if (unlinkErr != 0) return fail(Error::sys("remove", probe, unlinkErr));
  return {};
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
  if (fd < 0) return fail(Error::sys("listen tcp", addr, errno));
  Listener l(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(Error::sys("listen tcp", addr, errno));
  if (::listen(fd, SOMAXCONN) != 0) return fail(Error::sys("listen tcp", addr, errno));
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(Error::sys("listen tcp", addr, errno));
  }
  return Listener(l.release(), ntohs(sa.sin_port));
}

}  // namespace

Result<Listener> ChoosePort(std::int64_t preferred) {
  if (preferred >= 1 && preferred <= 65535) {
    if (auto l = listenOn(static_cast<int>(preferred))) return l;
  }
  return listenOn(0);
}

Status CleanupTempDir(const std::string& dir, TimePoint now) {
  if (auto s = mkdirAll(dir, 0700); !s) return s;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::sys("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(Error::sys("readdirent", dir, readErr));
  std::sort(names.begin(), names.end());

  const auto cutoff = now - std::chrono::hours(24);
  for (const std::string& name : names) {
    const std::string p = joinPath(dir, name);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return fail(Error::sys("lstat", p, errno));
    if (!S_ISREG(st.st_mode)) continue;
    const TimePoint mtime{std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (mtime < cutoff && ::unlink(p.c_str()) != 0) return fail(Error::sys("remove", p, errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::sys("chmod", dir, errno));
  return {};
}

}  // namespace tw::runtime
