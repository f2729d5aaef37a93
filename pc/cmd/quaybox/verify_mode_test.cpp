/*
 * Runs the check on real files and a real index in a temporary directory and compares report,
 * error text and exit code. The main case is one sequence whose steps build on each other: index
 * two files, add a third, check, damage the first two, check again, read the kept result. The
 * other case offers a file that is no database.
 */
#include "pc/cmd/quaybox/verify_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/testutil.hpp"
#include "pc/index/index.hpp"
#include "pc/rebuild/rebuild.hpp"

namespace tw::quaybox {
namespace {

namespace fs = std::filesystem;
using tw::testing::TempDir;
using tw::testing::WriteFile;

struct Outcome {
  int Code;
  std::string Out;
  std::string Err;
};

Outcome check(const std::string& target, const std::string& idx) {
  std::ostringstream out, err;
  const int code = runVerifyLibrary(target, idx, out, err);
  return {code, out.str(), err.str()};
}

// The report, its exit code, and the result kept for the service and the app.
TEST(VerifyLibraryMode, ReportsProblemsAndKeepsTheResult) {
  TempDir tmp;
  const std::string dir = tmp.Sub("photos");
  const std::string idx = dir + "/.tidewell-index.sqlite";
  fs::create_directory(dir);
  WriteFile(dir + "/a.jpg", "aaaa");
  WriteFile(dir + "/b.jpg", "bbbb");
  {
    // This scope drops the handle before check() opens the same index file.
    auto db = index::DB::Open(idx);
    ASSERT_TRUE(db);
    ASSERT_TRUE(rebuild::Run(dir, **db));
  }
  WriteFile(dir + "/new.jpg", "new");

  Outcome clean = check(dir, idx);
  EXPECT_EQ(clean.Code, 0) << clean.Err;
  EXPECT_EQ(clean.Out, "未索引 / Unindexed: " + dir + "/new.jpg\n" +
                           "资料库校验完成 / Library check completed\n"
                           "保存目录 / Target directory: " + dir + "\n" +
                           "完好 / Intact: 2\n已变化 / Changed: 0\n缺失 / Missing: 0\n无法读取 / Unreadable: 0\n"
                           "未索引 / Unindexed: 1\n"
                           "运行 --rebuild-index 可将未索引的文件加入索引 / Run --rebuild-index to index the "
                           "unindexed files\n");

  // Still four bytes long, so the size gives nothing away; the line expected below names sha256.
  WriteFile(dir + "/a.jpg", "aaab");
  fs::remove(dir + "/b.jpg");
  Outcome bad = check(dir, idx);
  EXPECT_EQ(bad.Code, 1);
  EXPECT_EQ(bad.Err, "");
  EXPECT_TRUE(bad.Out.starts_with("已变化 / Changed: " + dir + "/a.jpg (sha256 ")) << bad.Out;
  EXPECT_NE(bad.Out.find("\n缺失 / Missing: " + dir + "/b.jpg (open " + dir + "/b.jpg: no such file or directory)\n"),
            std::string::npos)
      << bad.Out;
  EXPECT_NE(bad.Out.find("\n已变化 / Changed: 1\n缺失 / Missing: 1\n"), std::string::npos) << bad.Out;
  EXPECT_NE(bad.Out.find("then run --rebuild-index"), std::string::npos) << bad.Out;

  // Read through a handle opened after the run, so the values come from what was saved in the
  // index.
  auto db = index::DB::Open(idx);
  ASSERT_TRUE(db);
  auto kept = (*db)->LastLibraryCheck();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Changed, 1);
  EXPECT_EQ((*kept)->Missing, 1);
  EXPECT_EQ((*kept)->Unindexed, 1);
  // These are a.jpg, b.jpg and new.jpg: an unindexed file is kept as a problem too, though alone
  // it leaves the exit code at 0.
  EXPECT_EQ((*kept)->Problems.size(), 3u);
  EXPECT_EQ((*db)->CountMedia().value_or(-1), 2);  // no row removed
}

TEST(VerifyLibraryMode, UnopenableIndexFails) {
  TempDir tmp;
  // 4096 bytes of x lack the header an SQLite file starts with, so the open fails and nothing is
  // checked.
  WriteFile(tmp.Sub("index"), std::string(4096, 'x'));
  Outcome r = check(tmp.Path(), tmp.Sub("index"));
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "打开索引失败 / Failed to open index: file is not a database\n");
}

}  // namespace
}  // namespace tw::quaybox
