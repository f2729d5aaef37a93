/*
 * Checks both implementations of Env against a real temporary directory. The RealEnv tests pin the
 * error text and the handling of descriptors; the FaultEnv test arms one failure at a time and
 * then looks at the disk and the descriptor to see what the failing call did.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testutil.hpp"
#include "pc/fsys/env.hpp"
#include "pc/fsys/fault_env.hpp"

namespace tw::fsys {
namespace {

// Uses a missing path to check both the error kind and the full text, which callers may print.
TEST(RealEnv, FreeSpaceIsStatvfsOfThePath) {
  testing::TempDir dir;
  auto got = Real().FreeSpace(dir.Path());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_GT(*got, 0u);
  auto missing = Real().FreeSpace(dir.Sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "statvfs " + dir.Sub("missing") + ": no such file or directory");
}

// A directory's descriptor can be listed again and again and still opens
// the files in it afterwards.
TEST(RealEnv, ReadDirLeavesTheDescriptorUsable) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("a"), "x");
  std::filesystem::create_directory(dir.Sub("d"));
  Env& env = Real();
  auto dirFd = env.Open(dir.Path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(dirFd.has_value()) << dirFd.error().Text();
  // The second pass would come back empty if ReadDir did not rewind, since a duplicated descriptor
  // shares its position with the original.
  for (int pass = 0; pass < 2; ++pass) {
    auto entries = env.ReadDir(*dirFd, dir.Path());
    ASSERT_TRUE(entries.has_value()) << entries.error().Text();
    std::vector<std::string> names;
    for (const DirEntry& e : *entries) names.push_back(e.Name);
    // The file system gives entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "d"})) << "pass " << pass;
  }
  auto fd = env.OpenAt(*dirFd, "a", O_RDONLY, dir.Sub("a"));
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  char buf[4];
  auto n = env.Read(*fd, buf, dir.Sub("a"));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "x");
  EXPECT_TRUE(env.Close(*fd, dir.Sub("a")).has_value());
  EXPECT_TRUE(env.Close(*dirFd, dir.Path()).has_value());
}

// Only the chosen call fails, it changes nothing, and a failed close still
// gives the descriptor back.
TEST(FaultEnv, FailsTheChosenCallOnly) {
  testing::TempDir dir;
  const std::string path = dir.Sub("f");
  FaultEnv env;
  // The open below is call 1, so the write is the one to fail.
  env.FailCall(2, ENOSPC);
  auto fd = env.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  auto w = env.Write(*fd, std::string_view("abc"), path);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "write " + path + ": no space left on device");
  EXPECT_EQ(w.error().Errnum(), ENOSPC);
  EXPECT_TRUE(env.Fired());
  EXPECT_EQ(env.FailedCall(), "write " + path);
  // The open went through and created the file; the failed write never reached it.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // Call 3 is past the chosen number, so the same write now succeeds.
  EXPECT_TRUE(env.Write(*fd, std::string_view("abc"), path).has_value());
  // The failed call is counted as well.
  EXPECT_EQ(env.Calls(), 3);

  // Arming again restarts the count, which makes the close call 1.
  env.FailCall(1, EIO);
  EXPECT_FALSE(env.Close(*fd, path).has_value());
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);  // closed all the same
  EXPECT_EQ(std::filesystem::file_size(path), 3u);

  // Disarms and also forgets the earlier failure, hence Fired() is false afterwards.
  env.FailCall(0, 0);
  EXPECT_TRUE(env.Unlink(path).has_value());
  EXPECT_FALSE(env.Fired());
}

}  // namespace
}  // namespace tw::fsys
