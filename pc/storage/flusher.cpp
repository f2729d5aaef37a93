#include "pc/storage/flusher.hpp"

#include <unistd.h>

#include <cerrno>

namespace tw::storage {

BackgroundFlush::BackgroundFlush(int fd, std::uint64_t step) : fd_(fd), step_(step) {
  thread_ = std::thread([this] { run(); });
}

BackgroundFlush::~BackgroundFlush() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  (void)Stop();
}

void BackgroundFlush::Wrote(std::uint64_t total) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    written_ = total;
    due = written_ - flushed_ >= step_;
  }
  if (due) cv_.notify_one();
}

int BackgroundFlush::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  return err_;
}

// No exception leaves the thread. A failure of its own only ends the early
// flushes: it consumed no write-back error, so the caller's final flush
// before the rename still sees every one.
void BackgroundFlush::run() noexcept {
  try {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || written_ - flushed_ >= step_; });
      if (abandoned_ || written_ - flushed_ < step_) return;  // stopping, and no flush is wanted
      flushed_ = written_;
      lock.unlock();
      const int rc = ::fdatasync(fd_);
      const int err = rc == 0 ? 0 : errno;
      lock.lock();
      if (err != 0 && err_ == 0) err_ = err;
    }
  } catch (...) {
  }
}

}  // namespace tw::storage
