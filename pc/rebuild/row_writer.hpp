// The row writer of a rebuild: inserts the rows into the index in batches
// from a thread of its own. Internal to pc/rebuild.
//
// Add() and Finish() are called from one thread only; the destructor
// finishes. The DB must outlive the RowWriter.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pc/index/index.hpp"

namespace tw::rebuild::detail {

// Writes the rows on a thread of its own, in the order they are added, so
// that waiting for a commit to reach the disk overlaps with hashing. Each
// transaction takes the rows queued while the one before was committing and
// while the writer lingers (kLinger, or until maxBatch rows are queued, or
// the pass ends), up to maxBatch rows: commits and their syncs stay few
// whether files are hashed fast or slowly. Rows are handed to the thread
// kHandOff at a time, so that the two threads meet (a lock, a wake-up) once
// for many small files rather than for each. The caller waits only when
// maxPending rows are queued. Without a thread (none could be started) rows
// are written by Add() in batches of maxBatch.
class RowWriter {
 public:
  RowWriter(index::DB& db, std::size_t maxBatch)
      : db_(db), maxBatch_(maxBatch), maxPending_(kPendingBatches * maxBatch) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // rows are written on the caller's thread
    }
  }
  ~RowWriter() { std::ignore = Finish(); }  // callers who want the error call Finish() first
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Queues a row. Fails with the insert error once a transaction has failed
  // (seen when rows are handed over); nothing added after that is written.
  Status Add(index::MediaItem item) {
    if (!thread_.joinable()) {
      if (failed_) return Fail(*failed_);
      pending_.push_back(std::move(item));
      if (pending_.size() >= maxBatch_) return writeInline();
      return {};
    }
    staged_.push_back(std::move(item));
    if (staged_.size() < std::min(kHandOff, maxBatch_)) return {};
    return handOff();
  }

  // Commits every queued row and ends the thread. Returns the first insert
  // error, if any (the rows before the failing one are committed).
  Status Finish() {
    if (thread_.joinable()) {
      std::ignore = handOff();  // its failure is kept in failed_, reported below
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      queued_.notify_one();
      thread_.join();
    } else if (!failed_ && !pending_.empty()) {
      std::ignore = writeInline();  // its failure is kept in failed_, reported below
    }
    if (failed_) return Fail(*failed_);
    return {};
  }

 private:
  static constexpr std::size_t kPendingBatches = 2;
  static constexpr std::size_t kHandOff = 256;
  static constexpr std::chrono::milliseconds kLinger{200};

  // Moves the staged rows to the writer's queue.
  Status handOff() {
    if (staged_.empty()) return {};
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return failed_.has_value() || pending_.size() < maxPending_; });
    if (failed_) return Fail(*failed_);
    pending_.insert(pending_.end(), std::make_move_iterator(staged_.begin()), std::make_move_iterator(staged_.end()));
    staged_.clear();
    lock.unlock();
    queued_.notify_one();
    return {};
  }

  void work() {
    std::vector<index::MediaItem> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      queued_.wait(lock, [&] { return done_ || !pending_.empty(); });
      if (pending_.empty()) return;  // done, and everything is written
      queued_.wait_for(lock, kLinger, [&] { return done_ || pending_.size() >= maxBatch_; });
      const std::size_t n = std::min(pending_.size(), maxBatch_);
      batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      lock.unlock();
      room_.notify_one();
      auto st = db_.InsertMediaBatch(batch);
      lock.lock();
      if (!st) {
        failed_ = st.error();
        pending_.clear();
        room_.notify_all();
        return;
      }
    }
  }

  Status writeInline() {
    const std::vector<index::MediaItem> batch(std::make_move_iterator(pending_.begin()),
                                              std::make_move_iterator(pending_.end()));
    pending_.clear();
    auto st = db_.InsertMediaBatch(batch);
    if (!st) failed_ = st.error();
    return st;
  }

  index::DB& db_;
  const std::size_t maxBatch_;
  const std::size_t maxPending_;
  std::vector<index::MediaItem> staged_;  // the caller's, not yet handed over
  std::mutex mu_;
  std::condition_variable queued_;  // rows queued, or done
  std::condition_variable room_;    // rows taken, or failed
  std::deque<index::MediaItem> pending_;
  bool done_ = false;
  std::optional<Error> failed_;
  std::thread thread_;
};

}  // namespace tw::rebuild::detail
