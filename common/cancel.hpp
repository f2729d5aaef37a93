// Cancellation shared between threads: a source that cancels, and tokens
// that long operations check or wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tw {

class CancelToken {
 public:
  // A token that is never cancelled.
  static CancelToken never() { return CancelToken(nullptr); }

  bool cancelled() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->cancelled;
  }

  // Waits up to d; true when cancelled (at once or during the wait).
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    if (!s_) {
      std::this_thread::sleep_for(d);
      return false;
    }
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [this] { return s_->cancelled; });
  }

 private:
  friend class CancelSource;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class CancelSource {
 public:
  CancelSource() : s_(std::make_shared<CancelToken::State>()) {}
  CancelToken token() const { return CancelToken(s_); }
  void cancel() const {
    {
      std::lock_guard lock(s_->mu);
      s_->cancelled = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<CancelToken::State> s_;
};

}  // namespace tw
