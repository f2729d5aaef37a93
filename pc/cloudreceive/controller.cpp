/*
 * Runs cloud receiving as one loop thread at a time that is meant to work, with replaced ones kept
 * in a list until they are joined. Enable cancels the current loop, merges the account, runs the
 * setup, saves the configuration and starts a new thread. mu_ is held through all of that, setup
 * included, so Shutdown works without it, through closing_ and the loop list under loopsMu_. Where
 * both locks are needed, mu_ is taken first.
 */
#include "pc/cloudreceive/controller.hpp"

#include "pc/cloudclient/cloudclient.hpp"
#include "pc/cloudreceive/receive_loop.hpp"
#include "pc/logging/logging.hpp"

namespace tw::cloudreceive {

Controller::Controller(appconfig::Store& config, Parts parts) : config_(config), parts_(std::move(parts)) {
  // RunLoop also takes an interval, so it does not fit the four-argument Loop type by itself; the
  // lambda leaves the interval at its default.
  if (!parts_.Run) {
    parts_.Run = [](CancelToken c, std::shared_ptr<Receiver> r, std::shared_ptr<ReceiveStatus> s,
                    std::shared_ptr<logging::Logger> l) { RunLoop(std::move(c), std::move(r), std::move(s), std::move(l)); };
  }
}

Controller::~Controller() { Stop(); }

void Controller::Stop() {
  // Must come before mu_ is locked: an Enable holds mu_ during its setup, and this cancel is what
  // ends that setup.
  Shutdown();
  // An Enable in progress ends soon, its setup cancelled.
  std::lock_guard lock(mu_);
  std::lock_guard threads(loopsMu_);
  for (auto& l : loops_) {
    if (l.Thread.joinable()) l.Thread.join();
  }
  loops_.clear();
}

void Controller::Shutdown() {
  // Cancelled before the list is walked. An Enable that adds its loop after the walk then sees
  // closing cancelled and stops the loop itself.
  closing_.Cancel();
  std::lock_guard lock(loopsMu_);
  for (auto& l : loops_) l.Cancel.Cancel();
}

// The caller holds mu_. This cancels without waiting; the thread stays in loops_ until a later
// Enable or Stop joins it.
void Controller::stopLoop() {
  if (cancel_) {
    cancel_->Cancel();
    cancel_.reset();
  }
}

Result<Identity> Controller::Enable(const Account& account, const std::string& computerName) {
  std::lock_guard lock(mu_);
  ReceiveStatus& status = *parts_.Status;
  stopLoop();
  status.SetFailedTasks(nullptr);
  {
    // Loops that ended are joined; a stopped one still ending stays listed.
    std::lock_guard threads(loopsMu_);
    // Ended is set as the thread's last step, so this join returns almost at once.
    std::erase_if(loops_, [](LoopThread& l) {
      if (!l.Ended->load()) return false;
      l.Thread.join();
      return true;
    });
  }
  const CancelToken closing = closing_.Token();
  if (closing.Cancelled()) return Fail(cloudclient::ErrCancelled);
  config_.EditRunning([&account](appconfig::Config& c) { MergeAccount(c, account); });
  // The setup's relay calls end when the engine stops.
  auto set = parts_.SetUp(closing, config_, parts_.Store, computerName);
  if (!set) {
    // The argument is whether receiving is active; false still leaves it shown as switched on.
    status.MarkEnabled(false);
    status.MarkResult(set.error());
    logging::WriteEvent(parts_.Logger, logging::CloudReceiveSetupFailed(set.error().Text()));
    return Fail(set.error());
  }
  if (auto st = config_.Save(); !st) {
    status.MarkEnabled(false);
    status.MarkResult(st.error());
    return Fail(st.error());
  }
  const std::string computerID = config_.Running().CloudComputerID;
  set->Receiver->Transfers = transfers_;
  set->Receiver->Failures = std::make_shared<FailedTasks>();
  cancel_.emplace();
  const CancelToken loopToken = cancel_->Token();
  if (auto client = std::dynamic_pointer_cast<cloudclient::Client>(set->Receiver->Client)) {
    // Captures the status and token by value, not this, so the observer does not depend on the
    // controller's lifetime.
    client->SetStallObserver([status = parts_.Status, loopToken](bool waiting, const std::string& request) {
      status->MarkWaiting(loopToken, waiting, request);
    });
  }
  status.SetFailedTasks(set->Receiver->Failures);
  status.MarkEnabled(true);
  logging::WriteEvent(parts_.Logger, logging::CloudReceiveEnabled(computerID));
  std::lock_guard threads(loopsMu_);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Nothing a loop step throws leaves its thread.
  std::thread thread(
      [loop = parts_.Run, ended](CancelToken c, std::shared_ptr<Receiver> r, std::shared_ptr<ReceiveStatus> st,
                                 std::shared_ptr<logging::Logger> l) noexcept {
        try {
          loop(std::move(c), std::move(r), std::move(st), std::move(l));
        } catch (...) {
        }
        ended->store(true);
      },
      loopToken, set->Receiver, parts_.Status, parts_.Logger);
  // The list gets its own CancelSource, which lets Shutdown cancel the loop without reading
  // cancel_, a field guarded by mu_.
  loops_.push_back(LoopThread{*cancel_, std::move(ended), std::move(thread)});
  // A Shutdown that came during the setup finds this loop cancelled too.
  if (closing.Cancelled()) cancel_->Cancel();
  return Identity{computerID, set->Keys.Fingerprint};
}

void Controller::SetTransfers(std::shared_ptr<transfers::Registry> transfers) {
  std::lock_guard lock(mu_);
  transfers_ = std::move(transfers);
}

Status Controller::Disable() {
  std::lock_guard lock(mu_);
  stopLoop();
  TW_RETURN_IF_ERROR(config_.ClearCloudAccount());
  parts_.Status->MarkDisabled();
  return {};
}

}  // namespace tw::cloudreceive
