// Listing the top level of a target directory for a rebuild.
#include "pc/rebuild/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/fsutil.hpp"

namespace tw::rebuild::detail {

tw::Result<Listing> listEntries(DIR* dir, const std::string& targetDir) {
  struct Entry {
    std::string Name;
    bool Regular;
  };
  std::vector<Entry> entries;
  const int dirFd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::Sys("readdirent", targetDir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN && name.front() != '.') {
      struct stat st{};
      if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return Fail(Error::Sys("lstat", JoinPath(targetDir, name), errno));
      }
      regular = S_ISREG(st.st_mode);
    }
    entries.push_back({std::string(name), regular});
  }
  // std::string compares as unsigned bytes: ascending byte order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });

  Listing out;
  for (Entry& e : entries) {
    if (e.Name.front() == '.') {
      ++out.Hidden;
    } else if (e.Regular) {
      out.Files.push_back(std::move(e.Name));
    }
  }
  return out;
}

}  // namespace tw::rebuild::detail
