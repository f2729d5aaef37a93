// Moving a damaged index file (and its rollback journal) aside.
#include <sys/stat.h>

#include <cerrno>

#include "common/fsutil.hpp"
#include "pc/rebuild/rebuild.hpp"

namespace tw::rebuild {

tw::Result<std::string> BackupCorruptedIndex(const std::string& indexPath, TimePoint now) {
  struct stat st{};
  if (::stat(indexPath.c_str(), &st) != 0) return Fail(Error::Sys("stat", indexPath, errno));
  std::string backup = indexPath + ".bak-" + FormatLocal(now, "%Y%m%d-%H%M%S");
  // Never over an older backup: a damaged index is moved, never lost.
  if (auto moved = RenameNoReplace(indexPath, backup); !moved) return Fail(moved.error());
  // A rollback journal left by the damaged file goes with it: beside the
  // fresh index it would be taken for that index's own unfinished write.
  const std::string journal = indexPath + "-journal";
  // One that cannot be moved stays: SQLite never plays a journal back into
  // an empty database, which is what the fresh index starts as.
  if (::lstat(journal.c_str(), &st) == 0) std::ignore = RenameNoReplace(journal, backup + "-journal");
  return backup;
}

}  // namespace tw::rebuild
