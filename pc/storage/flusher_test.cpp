#include "pc/storage/flusher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "common/testutil.hpp"

namespace tw::storage {
namespace {

TEST(BackgroundFlush, FlushesAsTheFileGrowsAndReportsNoError) {
  testing::TempDir dir;
  const std::string path = dir.Sub("f");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    BackgroundFlush f(fd, path, fsys::Real(), 4096);
    const std::string block(4096, 'x');
    for (int i = 1; i <= 8; ++i) {
      ASSERT_EQ(::write(fd, block.data(), block.size()), 4096);
      f.Wrote(4096u * i);
    }
    EXPECT_FALSE(f.Stop());
    EXPECT_FALSE(f.Stop());  // stopping twice is harmless
  }
  ::close(fd);
}

// The kernel reports a failed write-back to one flush only: the error the
// background flush saw must come back from Stop().
TEST(BackgroundFlush, AFailedFlushIsReportedOnStop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // fdatasync on a pipe fails with EINVAL
  BackgroundFlush f(fds[1], "pipe", fsys::Real(), 10);
  f.Wrote(5);  // not yet due
  f.Wrote(20);  // due: flushed by the thread, or at the latest by Stop()
  const auto err = f.Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Errnum(), EINVAL);
  EXPECT_EQ(err->Text(), "fdatasync pipe: invalid argument");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tw::storage
