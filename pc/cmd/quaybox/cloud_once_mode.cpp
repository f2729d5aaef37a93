/*
 * Runs one cloud receive pass in the foreground and turns its outcome into text and an exit code.
 * The settings are checked first, then the receiver is set up, then the pass runs. A stage that
 * fails prints to err and returns 1, so the summary on out follows only a pass without an error.
 */
#include "pc/cmd/quaybox/cloud_once_mode.hpp"

#include "common/text.hpp"
#include "pc/cloudreceive/ready_receiver.hpp"
#include "pc/cmd/quaybox/run.hpp"
#include "pc/hostinfo/hostinfo.hpp"

namespace tw::quaybox {

int runCloudReceiveOnce(appconfig::Store& config, std::shared_ptr<storage::Service> store,
                        const std::string& computerName, std::ostream& out, std::ostream& err) {
  const appconfig::Config cfg = config.Running();
  if (cfg.CloudBaseURL.empty() || cfg.CloudToken.empty()) {
    printError(err, "云端接收配置不完整", "Cloud receive requires --cloud-base-url and --cloud-token");
    return 1;
  }
  std::string name(TrimSpace(computerName));
  // A name of nothing but spaces is empty after trimming, so it is detected as well.
  if (name.empty()) name = hostinfo::DetectComputerName();
  auto set = cloudreceive::SetUpReceiver(CancelToken::Never(), config, std::move(store), name);
  if (!set) {
    printError(err, "云端接收配置失败", "Cloud receive setup failed", set.error());
    return 1;
  }
  const auto pass = set->Receiver->RunOnce(CancelToken::Never());
  if (pass.Err) {
    printError(err, "云端接收失败", "Cloud receive failed", *pass.Err);
    return 1;
  }
  out << "云端接收完成 / Cloud receive completed\n"
      << "检查任务 / Tasks checked: " << pass.Counts.Processed << "\n"
      << "完成任务 / Tasks completed: " << pass.Counts.Completed << "\n"
      << "接收公钥指纹 / Receive key fingerprint: " << set->Keys.Fingerprint << "\n"
      << std::flush;
  return 0;
}

}  // namespace tw::quaybox
