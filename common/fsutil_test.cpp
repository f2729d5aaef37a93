#include "common/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/testutil.hpp"

namespace tw {
namespace {

TEST(FsUtil, CleanAndJoinPaths) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"../a/..", ".."},   {"a/b/../..", "."},  {"./x", "x"},           {"//home///u/", "/home/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/home/u/", ".tidewell", "config.json"), "/home/u/.tidewell/config.json");
  EXPECT_EQ(joinPath("photos/./in", ".tidewell-tmp"), "photos/in/.tidewell-tmp");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("b"), "b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("b"), ".");
}

TEST(FsUtil, AtomicWriteCreatesPrivateFileAndKeepsExistingMode) {
  testing::TempDir dir;
  const std::string p = dir.sub("f.json");
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomic(p, "two", 0600));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(readFile(p, 100).value(), "two");
  // Nothing but the file is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(readFile(p, 2));
  EXPECT_TRUE(is(readFile(dir.sub("missing"), 10).error(), ErrNotExist));
}

TEST(FsUtil, MkdirAllCreatesMissingParents) {
  testing::TempDir dir;
  const std::string p = dir.sub("a/b/c");
  ASSERT_TRUE(mkdirAll(p, 0700));
  struct stat st{};
  ASSERT_EQ(::stat(dir.sub("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(mkdirAll(p, 0700));
  ASSERT_TRUE(writeFileAtomic(dir.sub("file"), "x", 0600));
  EXPECT_FALSE(mkdirAll(dir.sub("file"), 0700));
}

// Either way (renameat2's flag, or link and unlink where a file system lacks
// it) an existing name is never replaced and a free one is taken whole.
TEST(FsUtil, RenameNoReplaceBothWays) {
  for (const bool viaLink : {false, true}) {
    testing::TempDir dir;
    testing::writeFile(dir.sub("a"), "a");
    testing::writeFile(dir.sub("taken"), "taken");
    auto taken = renameNoReplace(dir.sub("a"), dir.sub("taken"), viaLink);
    ASSERT_FALSE(taken) << viaLink;
    EXPECT_TRUE(is(taken.error(), ErrExist)) << taken.error().text();
    EXPECT_EQ(testing::readAll(dir.sub("taken")), "taken");
    EXPECT_EQ(testing::readAll(dir.sub("a")), "a");
    EXPECT_TRUE(renameNoReplace(dir.sub("a"), dir.sub("free"), viaLink)) << viaLink;
    EXPECT_EQ(testing::readAll(dir.sub("free")), "a");
    EXPECT_FALSE(std::filesystem::exists(dir.sub("a")));
  }
}

}  // namespace
}  // namespace tw
