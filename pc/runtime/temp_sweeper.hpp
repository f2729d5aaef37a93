// While the service runs, sweeps the temporary area once an hour of the
// files untouched for 24 hours (a save that stalled and was never cleaned
// up). Only ever started by the holder of the target directory's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/timefmt.hpp"

namespace tw::runtime {

class TempSweeper {
 public:
  static constexpr std::chrono::hours kEvery{1};
  static constexpr std::chrono::hours kMaxAge{24};

  // Removes the temporary files modified before the cutoff; the store's
  // sweep, which skips the files of saves in progress. A failure is tried
  // again at the next round.
  using Sweep = std::function<void(TimePoint cutoff)>;

  TempSweeper(Sweep sweep, Clock clock);
  ~TempSweeper();  // wakes the wait; the thread is joined
  TempSweeper(const TempSweeper&) = delete;
  TempSweeper& operator=(const TempSweeper&) = delete;

 private:
  void loop(const std::stop_token& stop);

  Sweep sweep_;
  Clock clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts once the rest is ready
};

}  // namespace tw::runtime
