/*
 * Takes one library check from opening the index to the exit code: it begins a check, runs it over
 * the target directory while a callback prints problems, saves the result and prints the counts.
 * Failing to open, begin or run ends with an error and 1; failing to save is only reported on err,
 * and the counts still decide the exit code.
 */
#include "pc/cmd/quaybox/verify_mode.hpp"

#include <memory>

#include "common/error.hpp"
#include "pc/cmd/quaybox/run.hpp"
#include "pc/verify/verify.hpp"

namespace tw::quaybox {

std::string checkKindLabel(const std::string& kind) {
  if (kind == verify::kChanged) return "已变化 / Changed";
  if (kind == verify::kMissing) return "缺失 / Missing";
  if (kind == verify::kUnreadable) return "无法读取 / Unreadable";
  if (kind == verify::kUnindexed) return "未索引 / Unindexed";
  return kind;
}

int runVerifyLibrary(const std::string& targetDir, const std::string& idxPath, std::ostream& out, std::ostream& err,
                     const Clock& clock) {
  auto db = index::DB::Open(idxPath, clock);
  if (!db) {
    printError(err, "打开索引失败", "Failed to open index", db.error());
    return 1;
  }
  // Closes the index on each return below, early ones included. It is set up after the open
  // succeeded because *db holds no value otherwise.
  struct CloseOnExit {
    std::shared_ptr<index::DB> DB;
    ~CloseOnExit() { std::ignore = DB->Close(); }
  } closer{*db};

  auto begun = verify::Begin(**db, clock);
  if (!begun) {
    printError(err, "资料库校验失败", "Library check failed", begun.error());
    return 1;
  }
  verify::Options opt;
  opt.Now = clock;
  // Flushed line by line so that a long check shows its findings early.
  opt.Problem = [&out](const index::CheckProblem& p, const std::string& detail) {
    out << checkKindLabel(p.Kind) << ": " << p.Name;
    if (!detail.empty()) out << " (" << detail << ")";
    out << "\n" << std::flush;
  };
  auto res = verify::Run(targetDir, **db, std::move(*begun), opt);
  if (!res) {
    printError(err, "资料库校验失败", "Library check failed", res.error());
    return 1;
  }
  // The report stands without it; the service and the app show the kept one.
  if (auto st = (*db)->SaveLibraryCheck(*res); !st) {
    printError(err, "校验结果未能写入索引", "Could not keep the check result in the index", st.error());
  }

  out << "资料库校验完成 / Library check completed\n"
      << "保存目录 / Target directory: " << targetDir << "\n"
      << "完好 / Intact: " << res->Intact << "\n"
      << "已变化 / Changed: " << res->Changed << "\n"
      << "缺失 / Missing: " << res->Missing << "\n"
      << "无法读取 / Unreadable: " << res->Unreadable << "\n"
      << "未索引 / Unindexed: " << res->Unindexed << "\n";
  // Unindexed files stay out of this sum: with 2 intact and 1 unindexed it is 0, so the second
  // hint is printed and 0 returned. With 1 changed and 1 unindexed only the first hint appears.
  if (res->Changed + res->Missing + res->Unreadable > 0) {
    out << "校验未修改任何文件。请从备份恢复或删除有问题的文件，然后运行 --rebuild-index 更新索引 / "
           "Nothing was changed. Restore the files above from a backup or remove them, then run --rebuild-index "
           "to update the index\n";
  } else if (res->Unindexed > 0) {
    out << "运行 --rebuild-index 可将未索引的文件加入索引 / Run --rebuild-index to index the unindexed files\n";
  }
  out << std::flush;
  return res->Changed + res->Missing + res->Unreadable > 0 ? 1 : 0;
}

}  // namespace tw::quaybox
