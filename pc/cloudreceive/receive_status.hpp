// What the status reply shows about cloud receiving, kept up to date by the
// controller and its loop; its own short lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/cloudreceive/failed_tasks.hpp"
#include "pc/cloudreceive/snapshot.hpp"

namespace tw::cloudreceive {

class ReceiveStatus {
 public:
  // Deferred tasks shown in the loopback status at most.
  static constexpr std::size_t kShownDeferredTasks = 20;

  explicit ReceiveStatus(Clock clock = SystemNow) : clock_(std::move(clock)) {}
  void MarkEnabled(bool active);
  void MarkDisabled();
  void MarkResult(const std::optional<Error>& err);
  // A loop's pass result, unless the loop was stopped (switched off or
  // replaced) before it could be recorded: the status then belongs to
  // whoever stopped it. Returns whether it was recorded.
  bool MarkPassResult(const CancelToken& loop, const std::optional<Error>& err);
  // A running loop's relay request has had no reply for a while (waiting),
  // or has moved again or ended.
  void MarkWaiting(const CancelToken& loop, bool waiting, const std::string& request);
  // The deferred tasks of the running loop; null when none runs.
  void SetFailedTasks(std::shared_ptr<FailedTasks> failed);
  cloudreceive::Snapshot Snapshot() const;
  QueueSnapshot Queue() const;

 private:
  // Records a pass's or a setup's outcome; mu_ held.
  void recordLocked(const std::string& at, const std::optional<Error>& err);

  mutable std::mutex mu_;
  Clock clock_;
  cloudreceive::Snapshot s_;
  std::string waitingFor_;
  std::string waitingSince_;
  std::shared_ptr<FailedTasks> failed_;
};

}  // namespace tw::cloudreceive
