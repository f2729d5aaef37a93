// Cloud receiving in the running engine: the controller that switches it on
// and off, the status record the status reply shows, the setup shared with
// the once mode, the 30-second receive loop, and the once mode itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/appconfig/appconfig.hpp"
#include "pc/cloudkeys/cloudkeys.hpp"
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/logging/logging.hpp"
#include "pc/server/server.hpp"
#include "pc/storage/storage.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::quaybox {

inline constexpr std::chrono::seconds kCloudReceiveInterval{30};

// What the status reply shows about cloud receiving; its own short lock.
class CloudReceiveStatus {
 public:
  // Deferred tasks shown in the loopback status at most.
  static constexpr std::size_t kShownDeferredTasks = 20;

  explicit CloudReceiveStatus(Clock clock = SystemNow) : clock_(std::move(clock)) {}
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
  void SetFailedTasks(std::shared_ptr<cloudreceive::FailedTasks> failed);
  server::CloudSnapshot Snapshot() const;
  server::CloudQueueSnapshot Queue() const;

 private:
  mutable std::mutex mu_;
  Clock clock_;
  server::CloudSnapshot s_;
  std::string waitingFor_;
  std::string waitingSince_;
  std::shared_ptr<cloudreceive::FailedTasks> failed_;
};

// A receiver ready for passes, with the key material it was set up with.
struct CloudReceiver {
  std::shared_ptr<cloudreceive::Receiver> Receiver;
  cloudkeys::KeyMaterial Keys;
};

using CloudSetup = std::function<Result<CloudReceiver>(const CancelToken&, const std::string& cfgPath,
                                                       appconfig::Config& cfg,
                                                       std::shared_ptr<storage::Service> store,
                                                       const std::string& computerName)>;
using CloudLoop = std::function<void(CancelToken, std::shared_ptr<cloudreceive::Receiver>,
                                     std::shared_ptr<CloudReceiveStatus>, std::shared_ptr<logging::Logger>)>;

// Makes sure the key pair exists, activates or registers the computer, saves
// the configuration when that changed it, and builds the receiver.
Result<CloudReceiver> ensureCloudReceiver(const CancelToken& cancel, const std::string& cfgPath, appconfig::Config& cfg,
                                          std::shared_ptr<storage::Service> store, const std::string& computerName);

// One pass at once, then one each interval until cancelled; passes never
// overlap and ticks missed during a long pass collapse into one. A pass
// that left tasks for later (the list held more than a pass takes) is
// followed by the next at once.
void runCloudReceiveLoop(CancelToken cancel, std::shared_ptr<cloudreceive::Receiver> receiver,
                         std::shared_ptr<CloudReceiveStatus> status, std::shared_ptr<logging::Logger> logger,
                         std::chrono::milliseconds interval = kCloudReceiveInterval);

class CloudReceiveController {
 public:
  CloudReceiveController(std::string cfgPath, appconfig::Config& cfg, std::shared_ptr<storage::Service> store,
                         std::shared_ptr<CloudReceiveStatus> status, std::shared_ptr<logging::Logger> logger,
                         CloudSetup setup = ensureCloudReceiver, CloudLoop loop = {});
  // Stop().
  ~CloudReceiveController();

  // The engine is stopping: cancels a setup in progress (its relay calls end
  // within moments) and every loop, without waiting and without the
  // controller's lock. Enable fails from now on. Safe from any thread.
  void Shutdown();
  // Shutdown(), then waits for an Enable in progress and every loop thread.
  void Stop();
  CloudReceiveController(const CloudReceiveController&) = delete;
  CloudReceiveController& operator=(const CloudReceiveController&) = delete;

  Result<server::CloudIdentity> Enable(const std::string& baseURL, const std::string& token, const std::string& userID,
                                       const std::string& computerName);
  Status Disable();
  // Receivers built from now on list their tasks in flight there.
  void SetTransfers(std::shared_ptr<transfers::Registry> transfers);

  // Applies edit to the running configuration and to the file's own content
  // (which keeps what only the command line gave), under the lock that
  // orders the running engine's configuration writes, so that no later save
  // undoes it.
  Status UpdateConfig(const std::function<void(appconfig::Config&)>& edit);

 private:
  void stopLoop();

  std::mutex mu_;
  const std::string cfgPath_;
  appconfig::Config& cfg_;
  std::shared_ptr<storage::Service> store_;
  std::shared_ptr<CloudReceiveStatus> status_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<transfers::Registry> transfers_;
  CloudSetup setup_;
  CloudLoop loop_;
  std::optional<CancelSource> cancel_;

  // Cancelled by Shutdown: the setups' token.
  CancelSource closing_;
  // Every loop thread not yet joined; a finished one is joined at the next
  // Enable, so switching on and off many times keeps no dead threads.
  struct LoopThread {
    CancelSource Cancel;
    std::shared_ptr<std::atomic<bool>> Ended;
    std::thread Thread;
  };
  std::mutex loopsMu_;
  std::vector<LoopThread> loops_;
};

// The once mode: merges the flags into its own copy of the configuration,
// sets up, runs one pass and prints the outcome; returns the exit code.
int runCloudReceiveOnce(const std::string& cfgPath, appconfig::Config cfg, std::shared_ptr<storage::Service> store,
                        const std::string& baseURL, const std::string& token, const std::string& computerID,
                        const std::string& userID, const std::string& computerName, std::ostream& out,
                        std::ostream& err);

}  // namespace tw::quaybox
