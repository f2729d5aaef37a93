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
  static CancelToken Never() { return CancelToken(nullptr); }

  bool Cancelled() const {
    if (!s_) return false;
    std::lock_guard lock(s_->Mu);
    return s_->Cancelled;
  }

  // Waits up to d; true when cancelled (at once or during the wait).
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    if (!s_) {
      std::this_thread::sleep_for(d);
      return false;
    }
    std::unique_lock lock(s_->Mu);
    return s_->Cv.wait_for(lock, d, [this] { return s_->Cancelled; });
  }

 private:
  friend class CancelSource;
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Cancelled = false;
  };
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class CancelSource {
 public:
  CancelSource() : s_(std::make_shared<CancelToken::State>()) {}
  CancelToken Token() const { return CancelToken(s_); }
  void Cancel() const {
    {
      std::lock_guard lock(s_->Mu);
      s_->Cancelled = true;
    }
    s_->Cv.notify_all();
  }

 private:
  std::shared_ptr<CancelToken::State> s_;
};

}  // namespace tw
