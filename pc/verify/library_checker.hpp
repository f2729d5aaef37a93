// The service's library check: run in the background on a schedule, or at
// once when the owner asks, at idle priority, pausing while a file is being
// received, and taken up where it stopped after a restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/timefmt.hpp"
#include "pc/appconfig/appconfig.hpp"
#include "pc/index/index.hpp"
#include "pc/verify/library_check_snapshot.hpp"

namespace tw::logging {
class Logger;
}
namespace tw::transfers {
class Registry;
}

namespace tw::verify {

// One thread that waits for the next check and runs it. A check is due
// kStartDelay after start-up at the earliest (start-up stays quick, and a
// service restarted in a loop never checks): then at once when the index
// holds an unfinished check or none at all, else intervalDays after the
// last one finished. intervalDays 0 schedules nothing; StartNow still runs a
// check (taking up an unfinished one).
//
// While a check runs, its state goes to the index every kSaveEvery (and at
// the end), each problem file and each finished check write one event, and
// no file is opened while an upload or a cloud task is in flight.
//
// Safe for use from any thread; the destructor stops a running check at the
// next file and joins the thread.
class LibraryChecker {
 public:
  static constexpr std::chrono::minutes kStartDelay{10};
  static constexpr std::chrono::seconds kSaveEvery{5};
  // Rows per page of the check: small enough that progress can be kept
  // often, large enough that the hashing threads stay busy.
  static constexpr int kPageSize = 64;

  struct Settings {
    std::int64_t IntervalDays = appconfig::kDefaultLibraryCheckDays;
    std::chrono::milliseconds StartDelay = kStartDelay;
    Clock Now = SystemNow;
    bool IdlePriority = true;
  };

  LibraryChecker(std::shared_ptr<index::DB> db, std::string targetDir, std::shared_ptr<logging::Logger> logger,
                 std::shared_ptr<transfers::Registry> transfers, Settings settings);
  ~LibraryChecker();
  LibraryChecker(const LibraryChecker&) = delete;
  LibraryChecker& operator=(const LibraryChecker&) = delete;

  // Starts a check now; false when one is running already.
  bool StartNow();
  LibraryCheckSnapshot Snapshot() const;

 private:
  void loop(const std::stop_token& stop);
  void runOne(const std::stop_token& stop);
  // When the next check is due, or nothing when none is scheduled.
  std::optional<std::chrono::steady_clock::time_point> nextDue() const;

  const std::shared_ptr<index::DB> db_;
  const std::string targetDir_;
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<transfers::Registry> transfers_;
  const Settings settings_;
  const std::chrono::steady_clock::time_point started_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool startNow_ = false;
  std::chrono::steady_clock::time_point retryAt_{};  // no scheduled check before it
  LibraryCheckSnapshot state_;
  std::jthread thread_;  // last: starts once the rest is ready
};

}  // namespace tw::verify
