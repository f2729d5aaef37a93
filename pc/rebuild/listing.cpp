// Listing the top level of a target directory for a rebuild.
#include "pc/rebuild/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/fsutil.hpp"

namespace tw::rebuild::detail {

tw::Result<Listing> listEntries(fsys::Env& fs, int dirFd, const std::string& targetDir) {
  struct Entry {
    std::string Name;
    bool Regular;
  };
  TW_ASSIGN_OR_RETURN(std::vector<fsys::DirEntry> listed, fs.ReadDir(dirFd, targetDir));
  std::vector<Entry> entries;
  entries.reserve(listed.size());
  for (fsys::DirEntry& e : listed) {
    bool regular = e.Type == DT_REG;
    if (e.Type == DT_UNKNOWN && e.Name.front() != '.') {
      auto st = fs.Stat(JoinPath(targetDir, e.Name), false);
      if (!st) {
        if (Is(st.error(), ErrNotExist)) continue;  // removed since it was listed
        return Fail(st.error());
      }
      regular = S_ISREG(st->st_mode);
    }
    entries.push_back({std::move(e.Name), regular});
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
