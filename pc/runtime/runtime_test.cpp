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
  fs::create_directory(dir.sub("ok"));
  std::ofstream(dir.sub("file")) << "x";
  fs::create_directory_symlink(dir.sub("ok"), dir.sub("link"));

  EXPECT_TRUE(ValidateTargetDir(dir.sub("ok")));
  EXPECT_TRUE(ValidateTargetDir(dir.sub("link")));
  auto missing = ValidateTargetDir(dir.sub("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().text(), "stat " + dir.sub("nope") + ": no such file or directory");
  EXPECT_EQ(ValidateTargetDir(dir.sub("file")).error().text(), "target path is not a directory");
  // No probe is left behind.
  for (const auto& e : fs::directory_iterator(dir.sub("ok"))) ADD_FAILURE() << e.path();

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(dir.sub("ro"));
    fs::permissions(dir.sub("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    auto ro = ValidateTargetDir(dir.sub("ro"));
    ASSERT_FALSE(ro);
    EXPECT_TRUE(is(ro.error(), ErrPermission));
  }
}

TEST(Runtime, ChoosePortKeepsTheSocketAndFallsBackWhenBusy) {
  auto first = ChoosePort(0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_GT(first->port(), 0);

  // The port stays held: a second listener on it cannot bind, so it falls back.
  auto second = ChoosePort(first->port());
  ASSERT_TRUE(second);
  EXPECT_NE(second->port(), first->port());

  // A connection to the held port is accepted by the kernel's backlog.
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(first->port()));
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(c);

  // Freed ports are preferred again; out-of-range and negative values mean no preference.
  const int port = first->port();
  *first = Listener();
  auto again = ChoosePort(port);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), port);
  for (std::int64_t p : {-1, 70000}) {
    auto any = ChoosePort(p);
    ASSERT_TRUE(any);
    EXPECT_GT(any->port(), 0);
  }
}

TEST(Runtime, CleanupTempDirRemovesEveryRegularFileButTheLock) {
  testing::TempDir dir;
  const std::string tmp = dir.sub("target/.tidewell-tmp");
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
  const std::string target = dir.path();
  const std::string lockFile = TempDir(target) + "/" + kLockFileName;
  {
    auto first = LockTargetDir(target);
    ASSERT_TRUE(first) << first.error().text();
    struct stat st{};
    ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(TempDir(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testing::readAll(lockFile), std::to_string(::getpid()) + "\n");

    // flock locks belong to the open file, so a second open in this process
    // meets the lock as another process would; the holder's pid is kept.
    auto second = LockTargetDir(target);
    ASSERT_FALSE(second);
    EXPECT_TRUE(is(second.error(), ErrTargetLocked));
    EXPECT_EQ(second.error().text(),
              "target directory is in use by another engine process (pid " + std::to_string(::getpid()) + ")");
    EXPECT_EQ(testing::readAll(lockFile), std::to_string(::getpid()) + "\n");
  }
  EXPECT_TRUE(LockTargetDir(target));  // released with its holder

  std::ofstream(dir.sub("file")) << "x";
  EXPECT_FALSE(LockTargetDir(dir.sub("file")));
}

}  // namespace
}  // namespace tw::runtime
