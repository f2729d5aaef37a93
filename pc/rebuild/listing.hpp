// Listing the top level of a target directory for a rebuild: the regular,
// non-hidden files in name order and the count of hidden entries. Internal
// to pc/rebuild.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tw::rebuild::detail {

struct DirDeleter {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Listing {
  std::vector<std::string> Files;  // regular, not hidden, in ascending byte order
  std::int64_t Hidden = 0;
};

// The top level of the directory open as dir. Names beginning with a dot are
// only counted; of the others only regular files are kept. The kind comes
// from the directory entry itself, or from an lstat when the file system
// does not record it, so a symbolic link is never followed.
tw::Result<Listing> listEntries(DIR* dir, const std::string& targetDir);

}  // namespace tw::rebuild::detail
