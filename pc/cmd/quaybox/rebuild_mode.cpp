/*
 * Takes one index through open, rebuild and report, leaving at the first step that fails. A failed
 * first open gets one repair, which moves the old file aside and opens again, and a second failed
 * open ends the run. The report goes to out only after rebuild::Run has succeeded, so a failed run
 * writes nothing there.
 */
#include "pc/cmd/quaybox/rebuild_mode.hpp"

#include <memory>
#include <utility>

#include "common/error.hpp"
#include "pc/cmd/quaybox/run.hpp"
#include "pc/index/index.hpp"
#include "pc/rebuild/rebuild.hpp"

namespace tw::quaybox {

namespace {

// Closes the index when the mode ends, whichever way it ends. A close error
// changes nothing: every row was committed before.
struct CloseOnExit {
  std::shared_ptr<index::DB> DB;
  ~CloseOnExit() { std::ignore = DB->Close(); }
};

}  // namespace

int runRebuild(const std::string& targetDir, const std::string& idxPath, std::ostream& out, std::ostream& err,
               const Clock& clock) {
  std::string backupPath;
  auto db = index::DB::Open(idxPath);
  if (!db) {
    auto backup = rebuild::BackupCorruptedIndex(idxPath, clock());
    if (backup) {
      // Stays empty unless a file was really moved; the report's last line depends on that.
      // ErrNotExist means there was nothing to move, so the second open still gets its try and its
      // error is the one shown.
      backupPath = std::move(*backup);
    } else if (!Is(backup.error(), ErrNotExist)) {
      printError(err, "备份损坏索引失败", "Failed to back up corrupted index", backup.error());
      return 1;
    }
    db = index::DB::Open(idxPath);
    if (!db) {
      printError(err, "打开索引失败", "Failed to open index", db.error());
      return 1;
    }
  }
  // Placed after both opens because *db needs a value. From here on, both returns close the index.
  const CloseOnExit closer{*db};

  auto res = rebuild::Run(targetDir, **db);
  if (!res) {
    printError(err, "重建索引失败", "Failed to rebuild index", res.error());
    return 1;
  }
  out << "索引重建完成 / Index rebuild completed\n"
      << "保存目录 / Target directory: " << targetDir << "\n"
      << "扫描文件 / Files scanned: " << res->Scanned << "\n"
      << "写入索引 / Files indexed: " << res->Indexed << "\n"
      << "重复跳过 / Duplicates skipped: " << res->DuplicatesSkipped << "\n"
      << "隐藏项跳过 / Hidden items skipped: " << res->HiddenSkipped << "\n"
      << "索引路径 / Index path: " << idxPath << "\n";
  if (!backupPath.empty()) out << "备份路径 / Backup path: " << backupPath << "\n";
  out << std::flush;
  return 0;
}

}  // namespace tw::quaybox
