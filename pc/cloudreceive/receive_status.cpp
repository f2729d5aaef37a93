/*
 * Keeps the receive status behind one mutex: writers replace fields under it and readers get
 * copies. Times are formatted before locking and deferred tasks are read after unlocking, which
 * keeps the lock short. A cancelled loop can record neither a pass result nor a new wait.
 */
#include "pc/cloudreceive/receive_status.hpp"

#include "pc/cloudreceive/error_code.hpp"

namespace tw::cloudreceive {

void ReceiveStatus::MarkEnabled(bool active) {
  std::lock_guard lock(mu_);
  s_.Enabled = true;
  s_.Active = active;
}

// LastReceiveAt is kept, so the time of the last result outlives switching off.
void ReceiveStatus::MarkDisabled() {
  std::lock_guard lock(mu_);
  s_.Enabled = false;
  s_.Active = false;
  s_.LastReceiveError.clear();
  s_.LastReceiveErrorCode.clear();
  waitingFor_.clear();
  waitingSince_.clear();
  failed_.reset();
}

void ReceiveStatus::MarkWaiting(const CancelToken& loop, bool waiting, const std::string& request) {
  const std::string at = FormatRFC3339Nano(clock_());
  std::lock_guard lock(mu_);
  if (!waiting) {
    // Only the request being shown can clear the wait: if B is shown, the end of A changes
    // nothing.
    if (waitingFor_ == request) {
      waitingFor_.clear();
      waitingSince_.clear();
    }
    return;
  }
  if (loop.Cancelled()) return;
  waitingFor_ = request;
  waitingSince_ = at;
}

void ReceiveStatus::SetFailedTasks(std::shared_ptr<FailedTasks> failed) {
  std::lock_guard lock(mu_);
  failed_ = std::move(failed);
  waitingFor_.clear();
  waitingSince_.clear();
}

QueueSnapshot ReceiveStatus::Queue() const {
  QueueSnapshot q;
  std::shared_ptr<FailedTasks> failed;
  {
    std::lock_guard lock(mu_);
    q.WaitingFor = waitingFor_;
    q.WaitingSince = waitingSince_;
    // The copied pointer keeps the tasks alive if another thread resets failed_ meanwhile.
    failed = failed_;
  }
  if (!failed) return q;
  std::size_t total = 0;
  for (auto& d : failed->Deferred(kShownDeferredTasks, total)) {
    q.DeferredTasks.push_back({std::move(d.TaskID), std::move(d.Error), d.Failures, FormatRFC3339(d.RetryAt)});
  }
  // Counts the tasks beyond the shown ones too: with 50 deferred, 20 are listed and this is 50.
  q.DeferredCount = static_cast<std::int64_t>(total);
  return q;
}

void ReceiveStatus::recordLocked(const std::string& at, const std::optional<Error>& err) {
  s_.LastReceiveAt = at;
  // A success empties both error fields.
  s_.LastReceiveError = err ? err->Text() : "";
  s_.LastReceiveErrorCode = err ? std::string(ErrorCodeOf(*err)) : "";
}

void ReceiveStatus::MarkResult(const std::optional<Error>& err) {
  const std::string at = FormatRFC3339Nano(clock_());
  std::lock_guard lock(mu_);
  recordLocked(at, err);
}

bool ReceiveStatus::MarkPassResult(const CancelToken& loop, const std::optional<Error>& err) {
  const std::string at = FormatRFC3339Nano(clock_());
  // The controller cancels a loop before it records anything of its own,
  // so checking under the lock orders the two.
  std::lock_guard lock(mu_);
  if (loop.Cancelled()) return false;
  recordLocked(at, err);
  return true;
}

Snapshot ReceiveStatus::Snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

}  // namespace tw::cloudreceive
