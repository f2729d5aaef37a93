// What the receive loop remembers, between passes, of tasks that keep
// failing, so that one task cannot hold up the queue: after
// kFailuresBeforeDeferral failed passes a task is deferred (taken last, and
// only once its delay has passed), with a delay that starts at an hour and
// doubles up to a day while it keeps failing. A success forgets it, and so
// does a listing that no longer holds it.
//
// Safe to share between the loop and the status readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"

namespace tw::cloudreceive {

// A deferred task as the status shows it.
struct DeferredTask {
  std::string TaskID;  // cut to kMaxShownIDBytes
  std::string Error;   // the last failure's text, cut to kMaxShownErrorBytes
  int Failures = 0;
  TimePoint RetryAt;
};

class FailedTasks {
 public:
  static constexpr int kFailuresBeforeDeferral = 3;
  static constexpr std::chrono::hours kFirstDelay{1};
  static constexpr std::chrono::hours kMaxDelay{24};
  // Tasks remembered at most: a relay listing endless failing tasks cannot
  // grow this without bound (each entry is well under 2 KiB).
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxShownIDBytes = 128;
  static constexpr std::size_t kMaxShownErrorBytes = 1024;

  explicit FailedTasks(Clock clock = SystemNow) : clock_(std::move(clock)) {}

  // A listing starts: tasks not seen by Listed() before Forget() go.
  void BeginListing();
  // A task of the listing; whether a pass may take it now.
  bool Listed(std::string_view taskID);
  // After a whole listing: forgets the tasks it did not hold.
  void ForgetUnlisted();

  // Whether the task has been deferred (it goes to the back of a pass).
  bool Deferred(std::string_view taskID) const;
  // A failed attempt; returns whether the task is deferred now.
  bool Failed(std::string_view taskID, const Error& err);
  void Succeeded(std::string_view taskID);

  // The deferred tasks, soonest retry first, at most limit of them, and how
  // many there are in all.
  std::vector<DeferredTask> Deferred(std::size_t limit, std::size_t& total) const;

 private:
  struct Entry {
    std::string ShownID;
    std::string Error;
    int Failures = 0;
    TimePoint RetryAt;
    std::uint64_t Seen = 0;
  };
  static std::string keyOf(std::string_view taskID);

  mutable std::mutex mu_;
  Clock clock_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t listing_ = 0;
};

}  // namespace tw::cloudreceive
