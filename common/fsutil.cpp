/*
 * Provides lexical path handling and file operations built directly on POSIX calls, with failures
 * reported as errors that carry errno. The path functions never touch the disk, and the joining
 * ones end in cleanPath. WriteFileAtomic ties the rest together: it names a temporary file beside
 * the target, fills it through WriteAll, flushes it, renames it into place and then calls SyncDir
 * on the directory.
 */
#include "common/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/random.hpp"
#include "common/text.hpp"

namespace tw {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    const std::string_view el = p.substr(start, i - start);
    // An empty element appears when the path ends in separators, as after "c" in "a//b/./c/".
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels a preceding real name. With none left it is dropped under a root but kept
      // in a relative path: "/a/../../b" gives "/b", while "../a/.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::string DirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring so that "/b" yields "/"; without it the empty rest would
  // clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Sys("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirName(dir);
  // The recursion ends at an existing directory, at "." or "/", or where the parent equals the
  // path itself.
  if (parent != dir && parent != "." && parent != "/") {
    TW_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::Sys("mkdir", dir, errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason for the failed read is saved first.
      const int e = errno;
      ::close(fd);
      return Fail(Error::Sys("read", path, e));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past maxBytes. A file of exactly maxBytes is
    // accepted; one byte more gives EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return Fail(Error::Sys("read", path, EFBIG));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t newMode) {
  mode_t mode = newMode;
  struct stat st{};
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type. If stat fails, newMode stands.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::uint8_t rnd[8];
  TW_RETURN_IF_ERROR(SystemRandom(rnd));
  // The temporary file shares the target's directory because rename cannot cross file systems. For
  // "f.json" the name starts with ".f.json.tmp-".
  const std::string tmp = JoinPath(DirName(path), "." + BaseName(path) + ".tmp-" + HexEncode(rnd));
  // O_EXCL makes a name collision fail instead of opening someone else's file, and 0600 keeps the
  // content private until the final mode is set.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Sys("open", tmp, errno));
  auto abandon = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (auto s = WriteAll(fd, content, tmp); !s) return abandon(s.error());
  // fchmod ignores the umask, which would have cut down a mode passed to open.
  if (::fchmod(fd, mode) != 0) return abandon(Error::Sys("chmod", tmp, errno));
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (::fsync(fd) != 0) return abandon(Error::Sys("sync", tmp, errno));
  // abandon is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Sys("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Sys("rename", path, e));
  }
  // Make the rename itself durable. The new content is in place already: a
  // directory that cannot be flushed does not undo the write.
  std::ignore = SyncDir(DirName(path));
  return {};
}

Status RenameNoReplace(const std::string& from, const std::string& to, bool viaLink) {
  if (!viaLink && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Forcing the link path reuses the EINVAL branch. Any other errno, such as EEXIST, goes straight
  // to the error below.
  int e = viaLink ? EINVAL : errno;
  if (e == EINVAL) {
    // Without RENAME_NOREPLACE a hard link is the atomic "create unless it
    // exists"; the old name is dropped afterwards, or the link undone.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      e = errno;
      ::unlink(to.c_str());
    } else {
      e = errno;
    }
  }
  return Fail(Error::Sys("rename", from + " " + to, e));
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", dir, errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL) return Fail(Error::Sys("fsync", dir, e));
  return {};
}

}  // namespace tw
