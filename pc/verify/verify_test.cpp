#include "pc/verify/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/testutil.hpp"
#include "common/text.hpp"
#include "pc/rebuild/rebuild.hpp"
#include "pc/rebuild/rebuild_testing.hpp"

namespace tw::verify {
namespace {

namespace fs = std::filesystem;
using index::CheckProblem;
using tw::testing::ReadAll;
using tw::testing::TempDir;
using tw::testing::WriteFile;

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

// Everything under dir, one line per entry: kind, mode, size, modification
// time and, for a regular file, its content's SHA-256.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + sha256(ReadAll(e.path().string()));
    out[fs::relative(e.path(), dir).string()] = line;
  }
  return out;
}

// A folder indexed by a rebuild, then damaged in every way a check tells
// apart: a.jpg and g.jpg intact, b.jpg one byte flipped, c.jpg deleted,
// d.jpg truncated, e.jpg unreadable (mode 000, obeyed even by root), f.jpg
// replaced by a directory, z.jpg added without a row; a hidden file and the
// index itself are the engine's and never reported.
struct Library {
  TempDir Tmp;
  std::string Dir = Tmp.Sub("photos");
  std::shared_ptr<index::DB> DB;
  bool Unreadable = false;

  Library() {
    fs::create_directory(Dir);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg"}) {
      WriteFile(Path(name), std::string(3000, name[0]) + name);
    }
    auto db = index::DB::Open(Path(".tidewell-index.sqlite"));
    if (!db) ADD_FAILURE() << db.error().Text();
    DB = *db;
    auto r = rebuild::Run(Dir, *DB);
    if (!r || r->Indexed != 7) ADD_FAILURE() << "rebuild failed";

    std::string b = ReadAll(Path("b.jpg"));
    b[1234] ^= 0x01;
    WriteFile(Path("b.jpg"), b);
    fs::remove(Path("c.jpg"));
    fs::resize_file(Path("d.jpg"), 100);
    fs::remove(Path("f.jpg"));
    fs::create_directory(Path("f.jpg"));
    WriteFile(Path("z.jpg"), "new");
    WriteFile(Path(".hidden"), "engine's own");
  }
  std::string Path(const std::string& name) const { return Dir + "/" + name; }
};

Options pages(int pageSize, unsigned workers = 0) {
  Options o;
  o.PageSize = pageSize;
  o.Workers = workers;
  return o;
}

std::vector<CheckProblem> expected(const Library& lib, bool unreadable) {
  std::vector<CheckProblem> want = {{kChanged, lib.Path("b.jpg")}, {kMissing, lib.Path("c.jpg")},
                                    {kChanged, lib.Path("d.jpg")}};
  if (unreadable) want.push_back({kUnreadable, lib.Path("e.jpg")});
  want.push_back({kUnreadable, lib.Path("f.jpg")});
  want.push_back({kUnindexed, lib.Path("z.jpg")});
  return want;
}

TEST(Run, ReportsEachDamageExactlyAndChangesNothing) {
  for (const Options& o : {pages(1, 1), pages(3, 2), Options{}}) {
    SCOPED_TRACE("workers " + std::to_string(o.Workers) + ", page " + std::to_string(o.PageSize));
    Library lib;
    const auto before = snapshot(lib.Dir);
    std::vector<CheckProblem> seen;
    Options opt = o;
    opt.Problem = [&](const CheckProblem& p, const std::string&) { seen.push_back(p); };
    tw::Result<index::LibraryCheck> r;
    bool unreadable = false;
    struct stat mode{};
    ASSERT_EQ(::stat(lib.Path("e.jpg").c_str(), &mode), 0);
    {
      const rebuild::testing::ObeyPermissions obey;
      unreadable = rebuild::testing::MakeUnreadable(lib.Path("e.jpg"));
      auto begun = Begin(*lib.DB);
      ASSERT_TRUE(begun);
      r = verify::Run(lib.Dir, *lib.DB, *begun, opt);
      ::chmod(lib.Path("e.jpg").c_str(), mode.st_mode & 07777);
    }
    ASSERT_TRUE(r) << r.error().Text();
    const auto want = expected(lib, unreadable);
    EXPECT_EQ(r->Problems, want);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(r->Intact, unreadable ? 2 : 3);
    EXPECT_EQ(r->Changed, 2);
    EXPECT_EQ(r->Missing, 1);
    EXPECT_EQ(r->Unreadable, unreadable ? 2 : 1);
    EXPECT_EQ(r->Unindexed, 1);
    EXPECT_EQ(r->Total, 7);
    EXPECT_EQ(r->Checked(), 7);
    EXPECT_FALSE(r->FinishedAt.empty());
    // Nothing on disk changed (the mode of e.jpg is put back above), and
    // every row is still there.
    EXPECT_EQ(snapshot(lib.Dir), before);
    EXPECT_EQ(lib.DB->CountMedia().value_or(-1), 7);
  }
}

// A check stopped part-way is taken up from the state kept after its last
// whole page and ends with the result of a check never stopped.
TEST(Run, StoppedCheckResumesFromItsLastPage) {
  Library lib;
  auto begun = Begin(*lib.DB);
  ASSERT_TRUE(begun);
  auto whole = verify::Run(lib.Dir, *lib.DB, *begun, pages(2));
  ASSERT_TRUE(whole);

  std::stop_source stop;
  std::vector<index::LibraryCheck> kept;
  Options o = pages(2);
  o.Stop = stop.get_token();
  o.Progress = [&](const index::LibraryCheck& s) {
    kept.push_back(s);
    if (kept.size() == 2) stop.request_stop();
  };
  auto stopped = verify::Run(lib.Dir, *lib.DB, *begun, o);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrStopped));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.back().LastID, 4);
  EXPECT_EQ(kept.back().Checked(), 4);

  std::vector<CheckProblem> again;
  Options more = pages(2);
  more.Problem = [&](const CheckProblem& p, const std::string&) { again.push_back(p); };
  auto resumed = verify::Run(lib.Dir, *lib.DB, kept.back(), more);
  ASSERT_TRUE(resumed);
  resumed->FinishedAt = whole->FinishedAt;
  EXPECT_EQ(*resumed, *whole);
  // Only the files after the kept page are reported again.
  EXPECT_EQ(again, (std::vector<CheckProblem>{{kUnreadable, lib.Path("f.jpg")}, {kUnindexed, lib.Path("z.jpg")}}));
}

// While Busy says so, no file is opened; the check goes on afterwards.
TEST(Run, WaitsWhileBusy) {
  Library lib;
  int polls = 0;
  int pollsAtFirstPage = -1;
  Options o = pages(1);
  o.Busy = [&] { return ++polls <= 3; };
  o.Progress = [&](const index::LibraryCheck&) {
    if (pollsAtFirstPage < 0) pollsAtFirstPage = polls;
  };
  auto begun = Begin(*lib.DB);
  ASSERT_TRUE(begun);
  auto r = verify::Run(lib.Dir, *lib.DB, *begun, o);
  ASSERT_TRUE(r);
  EXPECT_GE(pollsAtFirstPage, 4);
  EXPECT_EQ(r->Checked(), 7);
}

TEST(Run, EmptyIndexListsEveryFileAsUnindexed) {
  TempDir tmp;
  const std::string dir = tmp.Sub("photos");
  fs::create_directory(dir);
  WriteFile(dir + "/x.jpg", "x");
  fs::create_directory(dir + "/2024");
  fs::create_symlink(dir + "/x.jpg", dir + "/link.jpg");
  auto db = index::DB::Open(dir + "/.tidewell-index.sqlite");
  ASSERT_TRUE(db);
  auto r = verify::Run(dir, **db, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Problems, (std::vector<CheckProblem>{{kUnindexed, dir + "/x.jpg"}}));
  EXPECT_EQ(r->Checked(), 0);

  auto gone = verify::Run(tmp.Sub("no-such-folder"), **db, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotExist));
}

}  // namespace
}  // namespace tw::verify
