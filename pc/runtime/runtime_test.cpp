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

TEST(Runtime, CleanupTempDirRemovesOnlyStaleRegularFiles) {
  testing::TempDir dir;
  const std::string tmp = dir.sub("target/.tidewell-tmp");
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(CleanupTempDir(tmp, now));
  struct stat st{};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto touch = [&](const std::string& name, std::chrono::hours age) {
    const std::string p = tmp + "/" + name;
    if (!fs::exists(p)) std::ofstream(p) << "x";
    const auto t = std::chrono::system_clock::to_time_t(now - age);
    const timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
  };
  touch("old", std::chrono::hours(25));
  touch("fresh", std::chrono::hours(23));
  fs::create_directory(tmp + "/olddir");
  touch("olddir", std::chrono::hours(100));
  fs::create_symlink("/nonexistent", tmp + "/oldlink");
  touch("oldlink", std::chrono::hours(100));
  ::chmod(tmp.c_str(), 0755);

  ASSERT_TRUE(CleanupTempDir(tmp, now));
  EXPECT_FALSE(fs::exists(tmp + "/old"));
  EXPECT_TRUE(fs::exists(tmp + "/fresh"));
  EXPECT_TRUE(fs::exists(tmp + "/olddir"));
  EXPECT_TRUE(fs::is_symlink(tmp + "/oldlink"));
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tw::runtime
