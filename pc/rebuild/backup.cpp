// Moving a damaged index file (and its rollback journal) aside.
#include "common/timefmt.hpp"
#include "pc/rebuild/rebuild.hpp"

namespace tw::rebuild {

tw::Result<std::string> BackupCorruptedIndex(const std::string& indexPath, TimePoint now, fsys::Env& fs) {
  TW_RETURN_IF_ERROR(fs.Stat(indexPath, true));
  std::string backup = indexPath + ".bak-" + FormatLocal(now, "%Y%m%d-%H%M%S");
  // Never over an older backup: a damaged index is moved, never lost.
  TW_RETURN_IF_ERROR(fs.RenameNoReplace(indexPath, backup));
  // A rollback journal left by the damaged file goes with it: beside the
  // fresh index it would be taken for that index's own unfinished write.
  const std::string journal = indexPath + "-journal";
  // One that cannot be moved stays: SQLite never plays a journal back into
  // an empty database, which is what the fresh index starts as.
  if (fs.Stat(journal, false)) std::ignore = fs.RenameNoReplace(journal, backup + "-journal");
  return backup;
}

}  // namespace tw::rebuild
