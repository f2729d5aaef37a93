// Cloud receiving in the running engine, switched on and off: the setup,
// the receive loop's thread, and the status they keep.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "pc/appconfig/store.hpp"
#include "pc/cloudreceive/account.hpp"
#include "pc/cloudreceive/ready_receiver.hpp"
#include "pc/cloudreceive/receive_status.hpp"
#include "pc/cloudreceive/snapshot.hpp"
#include "pc/storage/storage.hpp"

namespace tw::logging {
class Logger;
}
namespace tw::transfers {
class Registry;
}

namespace tw::cloudreceive {

class Controller {
 public:
  using Setup = std::function<Result<ReadyReceiver>(const CancelToken&, appconfig::Store&,
                                                    std::shared_ptr<storage::Service>, const std::string& computerName)>;
  using Loop = std::function<void(CancelToken, std::shared_ptr<Receiver>, std::shared_ptr<ReceiveStatus>,
                                  std::shared_ptr<logging::Logger>)>;

  // What the controller works with. Setup and Loop default to SetUpReceiver
  // and RunLoop; tests replace them.
  struct Parts {
    std::shared_ptr<storage::Service> Store;
    std::shared_ptr<ReceiveStatus> Status;
    std::shared_ptr<logging::Logger> Logger;
    Setup SetUp = SetUpReceiver;
    Loop Run{};
  };

  // config outlives the controller; it holds the cloud account and is where
  // the setup's changes are saved.
  Controller(appconfig::Store& config, Parts parts);
  // Stop().
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The engine is stopping: cancels a setup in progress (its relay calls end
  // within moments) and every loop, without waiting and without the
  // controller's lock. Enable fails from now on. Safe from any thread.
  void Shutdown();
  // Shutdown(), then waits for an Enable in progress and every loop thread.
  void Stop();

  // Merges account into the running configuration (its ComputerID, when
  // given, as well), sets up, saves the configuration and starts a loop in
  // place of the one running. A failed setup is shown in the status and
  // logged; cloud receiving is then switched on but not active.
  Result<Identity> Enable(const Account& account, const std::string& computerName);
  // Stops the loop and forgets the cloud account, keeping the key pair.
  Status Disable();
  // Receivers built from now on list their tasks in flight there.
  void SetTransfers(std::shared_ptr<transfers::Registry> transfers);

 private:
  void stopLoop();

  std::mutex mu_;  // orders Enable and Disable
  appconfig::Store& config_;
  Parts parts_;
  std::shared_ptr<transfers::Registry> transfers_;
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

}  // namespace tw::cloudreceive
