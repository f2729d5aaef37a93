#include "pc/cmd/quaybox/cloud.hpp"

#include <exception>

#include "common/text.hpp"
#include "pc/cloudclient/cloudclient.hpp"
#include "pc/cmd/quaybox/hostinfo.hpp"
#include "pc/cmd/quaybox/run.hpp"

namespace tw::quaybox {

void CloudReceiveStatus::MarkEnabled(bool active) {
  std::lock_guard lock(mu_);
  s_.Enabled = true;
  s_.Active = active;
}

void CloudReceiveStatus::MarkDisabled() {
  std::lock_guard lock(mu_);
  s_.Enabled = false;
  s_.Active = false;
  s_.LastReceiveError.clear();
}

void CloudReceiveStatus::MarkResult(const std::optional<Error>& err) {
  const std::string at = FormatRFC3339Nano(clock_());
  std::lock_guard lock(mu_);
  s_.LastReceiveAt = at;
  s_.LastReceiveError = err ? err->Text() : "";
}

bool CloudReceiveStatus::MarkPassResult(const CancelToken& loop, const std::optional<Error>& err) {
  const std::string at = FormatRFC3339Nano(clock_());
  // The controller cancels a loop before it records anything of its own,
  // so checking under the lock orders the two.
  std::lock_guard lock(mu_);
  if (loop.Cancelled()) return false;
  s_.LastReceiveAt = at;
  s_.LastReceiveError = err ? err->Text() : "";
  return true;
}

server::CloudSnapshot CloudReceiveStatus::Snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

Result<CloudReceiver> ensureCloudReceiver(const CancelToken& cancel, const std::string& cfgPath, appconfig::Config& cfg,
                                          std::shared_ptr<storage::Service> store, const std::string& computerName) {
  auto keys = cloudkeys::Ensure(cfg);
  if (!keys) return Fail(keys.error());
  bool changed = keys->ConfigChanged;

  auto client = std::make_shared<cloudclient::Client>(cloudclient::New(cfg.CloudBaseURL, cfg.CloudToken));
  bool registerAnew = cfg.CloudComputerID.empty();
  if (!registerAnew) {
    if (auto st = client->ActivateComputer(cancel, cfg.CloudComputerID); !st) {
      if (!Is(st.error(), cloudclient::ErrComputerNotFound)) return Fail(st.error());
      registerAnew = true;
    }
  }
  if (registerAnew) {
    auto id = client->RegisterComputer(cancel, computerName, keys->PublicKeyDoc, cfg.DesktopInstallID);
    if (!id) return Fail(id.error());
    cfg.CloudComputerID = *id;
    changed = true;
  }
  if (changed) {
    if (auto st = appconfig::Save(cfgPath, cfg); !st) return Fail(st.error());
  }
  auto receiver = std::make_shared<cloudreceive::Receiver>();
  receiver->Client = client;
  receiver->Storage = *store;
  receiver->ComputerID = cfg.CloudComputerID;
  receiver->ComputerPrivateKey = keys->PrivateKey;
  receiver->ComputerPublicKey = keys->PublicKey;
  return CloudReceiver{std::move(receiver), std::move(*keys)};
}

namespace {

// The text of an exception being handled.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

// One pass with its status and event; quiet passes are logged only when asked.
// Nothing escapes: a failure that comes as an exception is recorded and
// logged as the pass's error, and the loop goes on.
void passAndRecord(const CancelToken& cancel, cloudreceive::Receiver& receiver, CloudReceiveStatus& status,
                   const std::shared_ptr<logging::Logger>& logger, bool logQuiet) noexcept {
  try {
    const auto pass = receiver.RunOnce(cancel);
    const bool recorded = status.MarkPassResult(cancel, pass.Err);
    if (pass.Err) {
      if (!recorded) return;  // cut short by the stop, not a failure of receiving
      logging::WriteEvent(logger, {.Level = "error", .Event = "cloud_receive_failed", .ErrorMessage = pass.Err->Text()});
    } else if (logQuiet || pass.Result.Processed > 0 || pass.Result.Completed > 0) {
      logging::WriteEvent(logger, {.Level = "info", .Event = "cloud_receive_completed", .FileSize = pass.Result.Completed});
    }
  } catch (...) {
    try {
      const Error err = Error::Msg("cloud receive pass: " + currentExceptionText());
      if (status.MarkPassResult(cancel, err)) {
        logging::WriteEvent(logger, {.Level = "error", .Event = "cloud_receive_failed", .ErrorMessage = err.Text()});
      }
    } catch (...) {
    }
  }
}

}  // namespace

void runCloudReceiveLoop(CancelToken cancel, std::shared_ptr<cloudreceive::Receiver> receiver,
                         std::shared_ptr<CloudReceiveStatus> status, std::shared_ptr<logging::Logger> logger,
                         std::chrono::milliseconds interval) {
  passAndRecord(cancel, *receiver, *status, logger, true);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (next > now && cancel.WaitFor(next - now)) return;
    if (cancel.Cancelled()) return;
    // Ticks that fell due while a pass ran count as one.
    const auto due = std::chrono::steady_clock::now();
    while (next <= due) next += interval;
    passAndRecord(cancel, *receiver, *status, logger, false);
  }
}

CloudReceiveController::CloudReceiveController(std::string cfgPath, appconfig::Config& cfg,
                                               std::shared_ptr<storage::Service> store,
                                               std::shared_ptr<CloudReceiveStatus> status,
                                               std::shared_ptr<logging::Logger> logger, CloudSetup setup, CloudLoop loop)
    : cfgPath_(std::move(cfgPath)),
      cfg_(cfg),
      store_(std::move(store)),
      status_(std::move(status)),
      logger_(std::move(logger)),
      setup_(std::move(setup)),
      loop_(loop ? std::move(loop)
                 : CloudLoop([](CancelToken c, std::shared_ptr<cloudreceive::Receiver> r,
                                std::shared_ptr<CloudReceiveStatus> s, std::shared_ptr<logging::Logger> l) {
                     runCloudReceiveLoop(std::move(c), std::move(r), std::move(s), std::move(l));
                   })) {}

CloudReceiveController::~CloudReceiveController() {
  std::lock_guard lock(mu_);
  stopLoop();
  for (auto& t : loops_) t.join();
}

void CloudReceiveController::stopLoop() {
  if (cancel_) {
    cancel_->Cancel();
    cancel_.reset();
  }
}

Result<server::CloudIdentity> CloudReceiveController::Enable(const std::string& baseURL, const std::string& token,
                                                             const std::string& userID,
                                                             const std::string& computerName) {
  std::lock_guard lock(mu_);
  stopLoop();
  if (!baseURL.empty()) cfg_.CloudBaseURL = baseURL;
  if (!token.empty()) cfg_.CloudToken = token;
  if (!userID.empty()) {
    if (!cfg_.CloudUserID.empty() && cfg_.CloudUserID != userID) cfg_.CloudComputerID.clear();
    cfg_.CloudUserID = userID;
  }
  auto set = setup_(CancelToken::Never(), cfgPath_, cfg_, store_, computerName);
  if (!set) {
    status_->MarkEnabled(false);
    status_->MarkResult(set.error());
    logging::WriteEvent(logger_,
                        {.Level = "error", .Event = "cloud_receive_setup_failed", .ErrorMessage = set.error().Text()});
    return Fail(set.error());
  }
  if (auto st = appconfig::Save(cfgPath_, cfg_); !st) {
    status_->MarkEnabled(false);
    status_->MarkResult(st.error());
    return Fail(st.error());
  }
  set->Receiver->Transfers = transfers_;
  cancel_.emplace();
  status_->MarkEnabled(true);
  logging::WriteEvent(logger_, {.Level = "info", .Event = "cloud_receive_enabled", .DeviceID = cfg_.CloudComputerID});
  // Nothing a loop step throws leaves its thread.
  loops_.emplace_back(
      [loop = loop_](CancelToken c, std::shared_ptr<cloudreceive::Receiver> r, std::shared_ptr<CloudReceiveStatus> st,
                     std::shared_ptr<logging::Logger> l) noexcept {
        try {
          loop(std::move(c), std::move(r), std::move(st), std::move(l));
        } catch (...) {
        }
      },
      cancel_->Token(), set->Receiver, status_, logger_);
  return server::CloudIdentity{cfg_.CloudComputerID, set->Keys.Fingerprint};
}

void CloudReceiveController::SetTransfers(std::shared_ptr<transfers::Registry> transfers) {
  std::lock_guard lock(mu_);
  transfers_ = std::move(transfers);
}

Status CloudReceiveController::Disable() {
  std::lock_guard lock(mu_);
  stopLoop();
  if (auto st = appconfig::ClearCloudReceiveConfig(cfgPath_); !st) return st;
  cfg_.CloudBaseURL.clear();
  cfg_.CloudToken.clear();
  cfg_.CloudUserID.clear();
  cfg_.CloudComputerID.clear();
  status_->MarkDisabled();
  return {};
}

Status CloudReceiveController::UpdateConfig(const std::function<void(appconfig::Config&)>& edit) {
  std::lock_guard lock(mu_);
  edit(cfg_);
  auto onDisk = appconfig::Load(cfgPath_);
  if (!onDisk) return Fail(onDisk.error());
  edit(*onDisk);
  return appconfig::Save(cfgPath_, std::move(*onDisk));
}

int runCloudReceiveOnce(const std::string& cfgPath, appconfig::Config cfg, std::shared_ptr<storage::Service> store,
                        const std::string& baseURL, const std::string& token, const std::string& computerID,
                        const std::string& userID, const std::string& computerName, std::ostream& out,
                        std::ostream& err) {
  applyCloudFlags(cfg, baseURL, token, computerID, userID);
  if (cfg.CloudBaseURL.empty() || cfg.CloudToken.empty()) {
    printError(err, "云端接收配置不完整", "Cloud receive requires --cloud-base-url and --cloud-token");
    return 1;
  }
  std::string name(TrimSpace(computerName));
  if (name.empty()) name = detectComputerName();
  auto set = ensureCloudReceiver(CancelToken::Never(), cfgPath, cfg, std::move(store), name);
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
      << "检查任务 / Tasks checked: " << pass.Result.Processed << "\n"
      << "完成任务 / Tasks completed: " << pass.Result.Completed << "\n"
      << "接收公钥指纹 / Receive key fingerprint: " << set->Keys.Fingerprint << "\n"
      << std::flush;
  return 0;
}

}  // namespace tw::quaybox
