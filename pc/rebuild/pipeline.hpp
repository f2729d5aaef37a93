// The hashing pipeline of a rebuild: worker threads hash the listed files
// ahead of the caller, who takes the results strictly in list order.
// Internal to pc/rebuild.
//
// Take() is called from one thread only; the destructor (or Stop()) joins
// the workers. The name list and the directory descriptor must outlive the
// Pipeline; the caller may move entry i out of the list once Take(i) has
// returned (no worker reads it again).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pc/rebuild/hashing.hpp"

namespace tw::rebuild::detail {

// How far the workers may hash ahead of the file being consumed: this many
// files per worker, and at least kMinAhead.
constexpr std::size_t kAheadPerWorker = 32;
constexpr std::size_t kMinAhead = 64;
// How many results a caller that asks for runs (the rebuild's many small
// files) lets pile up before it is woken again; well within the window, so
// the workers can always get that far ahead.
constexpr std::size_t kWakeRun = 16;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Hashes the listed files on a few threads, reading ahead of the caller, and
// hands the results out strictly in list order. A bounded window keeps the
// workers from running further ahead than kAheadPerWorker files each. With
// no worker thread (none requested, or none could be started) Take() hashes
// on the caller's thread.
//
// gate, when given, is called before each file is opened, on the thread
// that hashes it; it may block (to pause the work) and must return soon
// once the owner wants the pipeline stopped. dir + name is a file's path in
// errors (dir ends with a slash). names may hold absolute paths, with dirFd
// AT_FDCWD and dir empty.
//
// wakeRun is how many results a waiting Take() lets arrive before it
// returns: more than 1 spares wake-ups over many small files, but an owner
// that stops between Takes then waits for that many files to be hashed.
class Pipeline {
 public:
  Pipeline(fsys::Env& fs, int dirFd, std::string dir, const std::vector<std::string>& names, unsigned workers,
           const EVP_MD* md, std::function<void()> gate = {}, std::size_t wakeRun = 1)
      : fs_(fs),
        dirFd_(dirFd),
        dir_(std::move(dir)),
        names_(names),
        md_(md),
        gate_(std::move(gate)),
        wakeRun_(std::clamp<std::size_t>(wakeRun, 1, kWakeRun)),
        window_(std::max<std::size_t>(kMinAhead, kAheadPerWorker * workers)),
        slots_(window_) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked: the ones running suffice
      }
    }
    if (threads_.empty()) inline_.emplace(fs_, md_);
  }

  ~Pipeline() { Stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The result for file i; calls must come with i = 0, 1, 2, ...
  tw::Result<FileHash> Take(std::size_t i) {
    if (inline_) {
      if (gate_) gate_();
      return hashEntry(*inline_, dirFd_, dir_, names_[i], nullptr);
    }
    std::unique_lock lock(mu_);
    std::optional<tw::Result<FileHash>>& slot = slots_[i % window_];
    if (!slot.has_value()) {
      // Waking up for each small file costs more than hashing it: once the
      // caller has caught up with the workers it sleeps until wakeRun_
      // results are in (or the last file's), not just the next one.
      const std::size_t last = std::min(i + wakeRun_, names_.size()) - 1;
      ready_.wait(lock, [&] {
        wanted_ = !slot.has_value() ? i : last;
        return slot.has_value() && slots_[last % window_].has_value();
      });
      wanted_ = kNone;
    }
    tw::Result<FileHash> r = std::move(*slot);
    slot.reset();
    consumed_ = i + 1;
    lock.unlock();
    room_.notify_all();
    return r;
  }

  // Ends hashing ahead and waits for the workers.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_.store(true, std::memory_order_relaxed);
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    Hasher h(fs_, md_);
    const std::size_t n = names_.size();
    std::unique_lock lock(mu_);
    for (;;) {
      room_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || next_ >= n || next_ < consumed_ + window_; });
      if (stop_.load(std::memory_order_relaxed) || next_ >= n) return;
      const std::size_t i = next_++;
      lock.unlock();
      if (gate_) gate_();
      tw::Result<FileHash> r = hashEntry(h, dirFd_, dir_, names_[i], &stop_);
      lock.lock();
      slots_[i % window_].emplace(std::move(r));
      if (i == wanted_) ready_.notify_one();  // the caller waits for exactly this one
    }
  }

  fsys::Env& fs_;
  const int dirFd_;
  const std::string dir_;
  const std::vector<std::string>& names_;
  const EVP_MD* md_;
  const std::function<void()> gate_;
  const std::size_t wakeRun_;
  const std::size_t window_;

  std::mutex mu_;
  std::condition_variable ready_;  // a result arrived
  std::condition_variable room_;   // the window moved, or stop
  std::vector<std::optional<tw::Result<FileHash>>> slots_;  // ring: file i in slot i % window_
  std::size_t next_ = 0;      // next file to claim
  std::size_t consumed_ = 0;  // files taken by the caller
  std::size_t wanted_ = kNone;  // the file whose result would wake the caller
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::optional<Hasher> inline_;
};

}  // namespace tw::rebuild::detail
