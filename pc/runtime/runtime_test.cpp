#include "pc/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testutil.hpp"

namespace tw::runtime {
namespace {

namespace fs = std::filesystem;

TEST(Runtime, Paths) {
  EXPECT_EQ(ConfigPath("/home/u"), "/home/u/.tidewell/config.json");
  EXPECT_EQ(LogDir("/home/u/"), "/home/u/.tidewell/logs");
  EXPECT_EQ(IndexPath("photos"), "photos/.tidewell-index.sqlite");
  EXPECT_EQ(TempDir("/t/"), "/t/.tidewell-tmp");
}

TEST(Runtime, ValidateTargetDir) {
  testing::TempDir dir;
  fs::create_directory(dir.Sub("ok"));
  std::ofstream(dir.Sub("file")) << "x";
  fs::create_directory_symlink(dir.Sub("ok"), dir.Sub("link"));

  EXPECT_TRUE(ValidateTargetDir(dir.Sub("ok")));
  EXPECT_TRUE(ValidateTargetDir(dir.Sub("link")));
  auto missing = ValidateTargetDir(dir.Sub("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "stat " + dir.Sub("nope") + ": no such file or directory");
  EXPECT_EQ(ValidateTargetDir(dir.Sub("file")).error().Text(), "target path is not a directory");
  // No probe is left behind.
  for (const auto& e : fs::directory_iterator(dir.Sub("ok"))) ADD_FAILURE() << e.path();

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(dir.Sub("ro"));
    fs::permissions(dir.Sub("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    auto ro = ValidateTargetDir(dir.Sub("ro"));
    ASSERT_FALSE(ro);
    EXPECT_TRUE(Is(ro.error(), ErrPermission));
  }
}

TEST(Runtime, ChoosePortKeepsTheSocketAndFallsBackWhenBusy) {
  auto first = ChoosePort(0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(first->Port(), 0);

  // The port stays held: a second listener on it cannot bind, so it falls back.
  auto second = ChoosePort(first->Port());
  ASSERT_TRUE(second);
  EXPECT_NE(second->Port(), first->Port());

  // A connection to the held port is accepted by the kernel's backlog.
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(first->Port()));
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(c);

  // Freed ports are preferred again; out-of-range and negative values mean no preference.
  const int port = first->Port();
  *first = Listener();
  auto again = ChoosePort(port);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Port(), port);
  for (std::int64_t p : {-1, 70000}) {
    auto any = ChoosePort(p);
    ASSERT_TRUE(any);
    EXPECT_GT(any->Port(), 0);
  }
}

TEST(Runtime, CleanupTempDirRemovesEveryRegularFileButTheLock) {
  testing::TempDir dir;
  const std::string tmp = dir.Sub("target/.tidewell-tmp");
  ASSERT_TRUE(CleanupTempDir(tmp));
  struct stat st{};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Leftovers of an earlier run, however fresh; other kinds stay.
  std::ofstream(tmp + "/req-1.upload") << "partial";
  std::ofstream(tmp + "/stray") << "x";
  std::ofstream(tmp + "/" + kLockFileName) << "123\n";
  fs::create_directory(tmp + "/dir");
  fs::create_symlink("/nonexistent", tmp + "/link");
  ::chmod(tmp.c_str(), 0755);

  ASSERT_TRUE(CleanupTempDir(tmp));
  EXPECT_FALSE(fs::exists(tmp + "/req-1.upload"));
  EXPECT_FALSE(fs::exists(tmp + "/stray"));
  EXPECT_TRUE(fs::exists(tmp + "/" + kLockFileName));
  EXPECT_TRUE(fs::exists(tmp + "/dir"));
  EXPECT_TRUE(fs::is_symlink(tmp + "/link"));
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Runtime, TargetLockIsExclusiveUntilReleased) {
  testing::TempDir dir;
  const std::string target = dir.Path();
  const std::string lockFile = TempDir(target) + "/" + kLockFileName;
  {
    auto first = LockTargetDir(target);
    ASSERT_TRUE(first) << first.error().Text();
    struct stat st{};
    ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(TempDir(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testing::ReadAll(lockFile), std::to_string(::getpid()) + "\n");

    // flock locks belong to the open file, so a second open in this process
    // meets the lock as another process would; the holder's pid is kept.
    auto second = LockTargetDir(target);
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrTargetLocked));
    EXPECT_EQ(second.error().Text(),
              "target directory is in use by another engine process (pid " + std::to_string(::getpid()) + ")");
    EXPECT_EQ(testing::ReadAll(lockFile), std::to_string(::getpid()) + "\n");
  }
  EXPECT_TRUE(LockTargetDir(target));  // released with its holder

  std::ofstream(dir.Sub("file")) << "x";
  EXPECT_FALSE(LockTargetDir(dir.Sub("file")));
}

// The lock file and the temporary area can be deleted under a running
// engine; the directory's own lock stays, and a second engine changes
// nothing.
TEST(Runtime, TargetLockOutlivesItsDeletedFile) {
  testing::TempDir dir;
  const std::string target = dir.Path();
  auto first = LockTargetDir(target);
  ASSERT_TRUE(first) << first.error().Text();

  fs::remove(TempDir(target) + "/" + kLockFileName);
  auto second = LockTargetDir(target);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), ErrTargetLocked.Text);
  EXPECT_FALSE(fs::exists(TempDir(target) + "/" + kLockFileName));

  fs::remove_all(TempDir(target));
  second = LockTargetDir(target);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrTargetLocked));
  EXPECT_FALSE(fs::exists(TempDir(target)));

  first = Result<TargetLock>(TargetLock{});  // released with its holder
  EXPECT_TRUE(LockTargetDir(target));
}

}  // namespace
}  // namespace tw::runtime
