#include "pc/storage/flusher.hpp"

#include <utility>

namespace tw::storage {

BackgroundFlush::BackgroundFlush(int fd, std::string path, fsys::Env& fs, std::uint64_t step)
    : fd_(fd), path_(std::move(path)), fs_(fs), step_(step) {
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

std::optional<Error> BackgroundFlush::Stop() {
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
      auto synced = fs_.DataSync(fd_, path_);
      lock.lock();
      if (!synced && !err_) err_ = synced.error();
    }
  } catch (...) {
  }
}

}  // namespace tw::storage
