/*
 * Exercises path cleaning, atomic writes, directory creation and renames that refuse to replace.
 * The file tests work in temporary directories and look at the results through stat and by reading
 * files back.
 */
#include "common/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/testutil.hpp"

namespace tw {
namespace {

TEST(FsUtil, CleanAndJoinPaths) {
  const struct {
    std::string In, Want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"../a/..", ".."},   {"a/b/../..", "."},  {"./x", "x"},           {"//home///u/", "/home/u"},
  };
  // The cases include ".." climbing above a root and above a relative start, where the results
  // differ: "/b" against "..".
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.In), c.Want) << c.In;
  EXPECT_EQ(JoinPath("/home/u/", ".tidewell", "config.json"), "/home/u/.tidewell/config.json");
  EXPECT_EQ(JoinPath("photos/./in", ".tidewell-tmp"), "photos/in/.tidewell-tmp");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("b"), "b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
}

TEST(FsUtil, AtomicWriteCreatesPrivateFileAndKeepsExistingMode) {
  testing::TempDir dir;
  const std::string p = dir.Sub("f.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Sets a mode different from the 0600 passed to the second write, so the later check can tell a
  // kept mode from a new one.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(p, 100).value(), "two");
  // Nothing but the file is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  // "two" has three bytes, one over the limit of 2.
  EXPECT_FALSE(ReadFile(p, 2));
  EXPECT_TRUE(Is(ReadFile(dir.Sub("missing"), 10).error(), ErrNotExist));
}

TEST(FsUtil, MkdirAllCreatesMissingParents) {
  testing::TempDir dir;
  const std::string p = dir.Sub("a/b/c");
  ASSERT_TRUE(MkdirAll(p, 0700));
  struct stat st{};
  ASSERT_EQ(::stat(dir.Sub("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Repeating the call succeeds because the directory is found by stat.
  EXPECT_TRUE(MkdirAll(p, 0700));
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("file"), "x", 0600));
  // A regular file under that name is an error, not an existing directory.
  EXPECT_FALSE(MkdirAll(dir.Sub("file"), 0700));
}

// Either way (renameat2's flag, or link and unlink where a file system lacks
// it) an existing name is never replaced and a free one is taken whole.
TEST(FsUtil, RenameNoReplaceBothWays) {
  // Forcing viaLink covers the fallback even where the file system supports the rename flag.
  for (const bool viaLink : {false, true}) {
    testing::TempDir dir;
    testing::WriteFile(dir.Sub("a"), "a");
    testing::WriteFile(dir.Sub("taken"), "taken");
    auto taken = RenameNoReplace(dir.Sub("a"), dir.Sub("taken"), viaLink);
    ASSERT_FALSE(taken) << viaLink;
    EXPECT_TRUE(Is(taken.error(), ErrExist)) << taken.error().Text();
    EXPECT_EQ(testing::ReadAll(dir.Sub("taken")), "taken");
    // A refused rename must leave the source as well as the target untouched.
    EXPECT_EQ(testing::ReadAll(dir.Sub("a")), "a");
    EXPECT_TRUE(RenameNoReplace(dir.Sub("a"), dir.Sub("free"), viaLink)) << viaLink;
    EXPECT_EQ(testing::ReadAll(dir.Sub("free")), "a");
    // The link route first gives the file two names, so this also checks that the old one was
    // removed.
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("a")));
  }
}

}  // namespace
}  // namespace tw
