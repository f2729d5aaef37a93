// Listing the top level of a target directory for a rebuild: the regular,
// non-hidden files in name order and the count of hidden entries. Internal
// to pc/rebuild.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "pc/fsys/env.hpp"

namespace tw::rebuild::detail {

struct Listing {
  std::vector<std::string> Files;  // regular, not hidden, in ascending byte order
  std::int64_t Hidden = 0;
};

// The top level of targetDir, open as dirFd, read through fs. Names
// beginning with a dot are only counted; of the others only regular files
// are kept. The kind comes from the directory entry itself, or from an lstat
// when the file system does not record it, so a symbolic link is never
// followed.
tw::Result<Listing> listEntries(fsys::Env& fs, int dirFd, const std::string& targetDir);

}  // namespace tw::rebuild::detail
