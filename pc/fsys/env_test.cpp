#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "common/testutil.hpp"
#include "pc/fsys/env.hpp"
#include "pc/fsys/fault_env.hpp"

namespace tw::fsys {
namespace {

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

// Only the chosen call fails, it changes nothing, and a failed close still
// gives the descriptor back.
TEST(FaultEnv, FailsTheChosenCallOnly) {
  testing::TempDir dir;
  const std::string path = dir.Sub("f");
  FaultEnv env;
  env.FailCall(2, ENOSPC);
  auto fd = env.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  auto w = env.Write(*fd, std::string_view("abc"), path);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "write " + path + ": no space left on device");
  EXPECT_EQ(w.error().Errnum(), ENOSPC);
  EXPECT_TRUE(env.Fired());
  EXPECT_EQ(env.FailedCall(), "write " + path);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_TRUE(env.Write(*fd, std::string_view("abc"), path).has_value());
  EXPECT_EQ(env.Calls(), 3);

  env.FailCall(1, EIO);
  EXPECT_FALSE(env.Close(*fd, path).has_value());
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);  // closed all the same
  EXPECT_EQ(std::filesystem::file_size(path), 3u);

  env.FailCall(0, 0);
  EXPECT_TRUE(env.Unlink(path).has_value());
  EXPECT_FALSE(env.Fired());
}

}  // namespace
}  // namespace tw::fsys
