/*
 * Runs runRebuild on real folders and index files in a temporary directory and compares the exit
 * code and the whole text of both streams. A test prepares a Target, calls rebuild() and checks
 * the Outcome, with report() building the expected text for runs that succeed. The fixed clock
 * makes the backup name predictable, so it can be compared and, in one case, occupied beforehand.
 */
#include "pc/cmd/quaybox/rebuild_mode.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "common/testutil.hpp"
#include "pc/index/index.hpp"
#include "pc/rebuild/rebuild_testing.hpp"

namespace tw::quaybox {
namespace {

using tw::testing::ReadAll;
using tw::testing::WriteFile;

namespace fs = std::filesystem;
using tw::testing::TempDir;



// The iterator's own descriptor is counted too. That adds the same one to each call, so two counts
// can be compared but a single one is not exact.
std::size_t openFds() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// 2024-05-01 08:30:05 local time.
TimePoint fixedNow() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 give May 2024.
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 8;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  // A negative value lets mktime work out whether daylight saving time applies. A fixed 0 or 1
  // could shift the hour in some time zones, and the stamp would no longer match.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
// The suffix that fixedNow() leads to: 2024-05-01 08:30:05 becomes 20240501-083005. Change the two
// together.
constexpr const char* kStamp = ".bak-20240501-083005";

struct Outcome {
  int Code;
  std::string Out;
  std::string Err;
};

// Descriptors are counted again after runRebuild returns, so the closing of the index is checked
// on failing runs as well as on good ones.
Outcome rebuild(const std::string& target, const std::string& idx) {
  std::ostringstream out, err;
  const std::size_t fds = openFds();
  const int code = runRebuild(target, idx, out, err, fixedNow);
  EXPECT_EQ(openFds(), fds) << "a descriptor stayed open";
  return {code, out.str(), err.str()};
}

// The backup line is expected only when backup is given, so a run that prints one without need
// fails the comparison.
std::string report(const std::string& target, const std::string& idx, int scanned, int indexed, int dups,
                   int hidden, const std::string& backup = "") {
  std::string s = "索引重建完成 / Index rebuild completed\n"
                  "保存目录 / Target directory: " + target + "\n"
                  "扫描文件 / Files scanned: " + std::to_string(scanned) + "\n"
                  "写入索引 / Files indexed: " + std::to_string(indexed) + "\n"
                  "重复跳过 / Duplicates skipped: " + std::to_string(dups) + "\n"
                  "隐藏项跳过 / Hidden items skipped: " + std::to_string(hidden) + "\n"
                  "索引路径 / Index path: " + idx + "\n";
  if (!backup.empty()) s += "备份路径 / Backup path: " + backup + "\n";
  return s;
}

// The members initialise in the order declared: Dir needs Tmp, and Idx needs Dir. Idx lies inside
// the scanned folder, which is why the index itself adds one to the hidden count.
struct Target {
  TempDir Tmp;
  std::string Dir = Tmp.Sub("photos");
  std::string Idx = Dir + "/.tidewell-index.sqlite";
  Target() { fs::create_directory(Dir); }
  std::string Path(const std::string& name) const { return Dir + "/" + name; }
  // Gives a report of 2 scanned, 1 indexed and 1 duplicate: a.jpg and b.jpg share their bytes, and
  // 2024/c.jpg is not counted, being in a subfolder.
  void Fill() const {
    WriteFile(Path("a.jpg"), "same bytes");
    WriteFile(Path("b.jpg"), "same bytes");
    WriteFile(Path(".DS_Store"), "finder");
    fs::create_directory(Path("2024"));
    WriteFile(Path("2024/c.jpg"), "in a folder");
  }
  // Opens the index anew, so it reads what the rebuild left on disk. The result is nullopt when no
  // phone is bound.
  std::optional<index::Binding> Binding() const {
    auto db = index::DB::Open(Idx);
    EXPECT_TRUE(db);
    auto b = (*db)->Binding();
    EXPECT_TRUE(b);
    return *b;
  }
};

TEST(RunRebuild, ReadableIndexIsRebuiltInPlaceAndKeepsItsBinding) {
  Target t;
  t.Fill();
  {
    auto db = index::DB::Open(t.Idx);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->BindDevice("phone-1", "My Phone", "digest"));
    // A row whose file does not exist on disk. The rebuild has to drop it, which the final count
    // of 1 confirms.
    ASSERT_TRUE((*db)->InsertMedia({.OriginalFilename = "gone.jpg", .SHA256 = std::string(64, 'a'), .FileSize = 1,
                                    .MediaType = "image/jpeg", .StoredPath = t.Path("gone.jpg")}));
  }
  const Outcome o = rebuild(t.Dir, t.Idx);
  EXPECT_EQ(o.Code, 0);
  EXPECT_EQ(o.Err, "");
  EXPECT_EQ(o.Out, report(t.Dir, t.Idx, 2, 1, 1, 2));  // hidden: .DS_Store and the index
  EXPECT_EQ(t.Binding(), (index::Binding{"phone-1", "My Phone"}));
  auto db = index::DB::Open(t.Idx);
  // The one row left stands for the two equal files. A failed count turns into -1, which cannot
  // pass for 1.
  EXPECT_EQ((*db)->CountMedia().value_or(-1), 1);
}

TEST(RunRebuild, DamagedIndexIsMovedAsideAndTheNewOneHasNoBinding) {
  Target t;
  t.Fill();
  // These bytes are no SQLite database, so the first open fails and the backup path is taken.
  WriteFile(t.Idx, std::string(4096, 'x'));
  const Outcome o = rebuild(t.Dir, t.Idx);
  EXPECT_EQ(o.Code, 0);
  EXPECT_EQ(o.Err, "");
  // Hidden: .DS_Store, the new index and the backup.
  EXPECT_EQ(o.Out, report(t.Dir, t.Idx, 2, 1, 1, 3, t.Idx + kStamp));
  // The damaged file must survive byte for byte under its new name.
  EXPECT_EQ(ReadAll(t.Idx + kStamp), std::string(4096, 'x'));
  EXPECT_EQ(t.Binding(), std::nullopt);
}

TEST(RunRebuild, MissingIndexIsCreatedWithoutABackup) {
  Target t;
  const Outcome o = rebuild(t.Dir, t.Idx);
  EXPECT_EQ(o.Code, 0);
  EXPECT_EQ(o.Err, "");
  // The folder is empty but for the index just created, which counts as hidden.
  EXPECT_EQ(o.Out, report(t.Dir, t.Idx, 0, 0, 0, 1));
  EXPECT_TRUE(fs::is_regular_file(t.Idx));
  EXPECT_EQ(fs::status(t.Idx).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RunRebuild, FailuresPrintOnePairAndExitOne) {
  struct Case {
    const char* Name;
    // Prepares the folder; returns the target and index paths to use and
    // the expected error line, or "" to skip the case.
    std::function<std::tuple<std::string, std::string, std::string>(Target&)> Setup;
  } cases[] = {
      {"unreadable file",
       [](Target& t) -> std::tuple<std::string, std::string, std::string> {
         WriteFile(t.Path("a.jpg"), "a");
         WriteFile(t.Path("c.jpg"), "locked");
         // An empty tuple leaves wantErr empty, which makes the loop skip the case.
         if (!rebuild::testing::MakeUnreadable(t.Path("c.jpg"))) return {};
         return {t.Dir, t.Idx,
                 "重建索引失败 / Failed to rebuild index: open " + t.Path("c.jpg") + ": permission denied\n"};
       }},
      {"target directory missing",
       [](Target& t) -> std::tuple<std::string, std::string, std::string> {
         // Only the target is missing. The index path is still in an existing folder, so the open
         // succeeds and the error comes from the rebuild itself.
         const std::string missing = t.Tmp.Sub("missing");
         return {missing, t.Idx,
                 "重建索引失败 / Failed to rebuild index: open " + missing + ": no such file or directory\n"};
       }},
      {"backup name taken",
       [](Target& t) -> std::tuple<std::string, std::string, std::string> {
         WriteFile(t.Idx, std::string(4096, 'x'));
         // Occupies the exact name the fixed clock will produce. The move must fail rather than
         // replace the earlier backup.
         WriteFile(t.Idx + kStamp, "earlier backup");
         return {t.Dir, t.Idx,
                 "备份损坏索引失败 / Failed to back up corrupted index: rename " + t.Idx + " " + t.Idx + kStamp +
                     ": file exists\n"};
       }},
      {"index cannot be created",
       [](Target& t) -> std::tuple<std::string, std::string, std::string> {
         // The parent folder is missing, so the first open fails, there is no file to back up, and
         // the error printed is that of the second open.
         return {t.Dir, t.Tmp.Sub("missing/.tidewell-index.sqlite"),
                 "打开索引失败 / Failed to open index: unable to open database file\n"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new folder for each case, so files left by one cannot affect the next.
    Target t;
    const rebuild::testing::ObeyPermissions obey;
    const auto [target, idx, wantErr] = c.Setup(t);
    if (wantErr.empty()) {
      // GTEST_SKIP would return from the whole test and drop the remaining cases, so the skip is
      // only printed.
      std::cout << "[ SKIPPED  ] " << c.Name << ": this process reads files whatever their permission bits\n";
      continue;
    }
    const Outcome o = rebuild(target, idx);
    EXPECT_EQ(o.Code, 1);
    EXPECT_EQ(o.Out, "");
    EXPECT_EQ(o.Err, wantErr);
  }
}

}  // namespace
}  // namespace tw::quaybox
