/*
 * Keeps cloud receiving going in a running engine and also offers it as a single pass. Enable on
 * the controller runs the setup, which yields a receiver with its keys, then starts a thread that
 * makes one pass after another and records each outcome in the shared status object. Replacing or
 * switching off a loop cancels its token first and changes the status afterwards, so a late report
 * from the old loop can be recognised and dropped. The controller's lock puts configuration
 * changes in order, a second lock guards the list of threads, and where both are needed the
 * controller's lock is taken first.
 */
#include "pc/cmd/quaybox/cloud.hpp"

#include <exception>

#include "common/text.hpp"
#include "pc/cloudclient/cloudclient.hpp"
#include "pc/cmd/quaybox/hostinfo.hpp"
#include "pc/cmd/quaybox/run.hpp"

namespace tw::quaybox {

// The last result stays as it was, so an earlier error remains visible until the next result is
// recorded.
void CloudReceiveStatus::MarkEnabled(bool active) {
  std::lock_guard lock(mu_);
  s_.Enabled = true;
  s_.Active = active;
}

// LastReceiveAt survives, while the error, the waiting request and the deferred tasks go. The loop
// must be cancelled before this call, or a late pass could write its result over the cleared
// state.
void CloudReceiveStatus::MarkDisabled() {
  std::lock_guard lock(mu_);
  s_.Enabled = false;
  s_.Active = false;
  s_.LastReceiveError.clear();
  waitingFor_.clear();
  waitingSince_.clear();
  failed_.reset();
}

void CloudReceiveStatus::MarkWaiting(const CancelToken& loop, bool waiting, const std::string& request) {
  const std::string at = FormatRFC3339Nano(clock_());
  std::lock_guard lock(mu_);
  if (!waiting) {
    // Only the request being shown may clear the entry: if B has replaced A, a late end of A
    // leaves B in place.
    if (waitingFor_ == request) {
      waitingFor_.clear();
      waitingSince_.clear();
    }
    return;
  }
  // Checked under the lock, so a loop cancelled before the controller reset these fields cannot
  // fill them again.
  if (loop.Cancelled()) return;
  waitingFor_ = request;
  waitingSince_ = at;
}

void CloudReceiveStatus::SetFailedTasks(std::shared_ptr<cloudreceive::FailedTasks> failed) {
  std::lock_guard lock(mu_);
  failed_ = std::move(failed);
  waitingFor_.clear();
  waitingSince_.clear();
}

server::CloudQueueSnapshot CloudReceiveStatus::Queue() const {
  server::CloudQueueSnapshot q;
  std::shared_ptr<cloudreceive::FailedTasks> failed;
  {
    std::lock_guard lock(mu_);
    q.WaitingFor = waitingFor_;
    q.WaitingSince = waitingSince_;
    // Only the pointer is taken under the lock. The list is read after the lock is released, so
    // status updates need not wait for it, and the shared ownership keeps it alive if the
    // controller replaces it meanwhile.
    failed = failed_;
  }
  if (!failed) return q;
  std::size_t total = 0;
  for (auto& d : failed->Deferred(kShownDeferredTasks, total)) {
    q.DeferredTasks.push_back({std::move(d.TaskID), std::move(d.Error), d.Failures, FormatRFC3339(d.RetryAt)});
  }
  // The count covers the tasks beyond the shown rows too: with 35 deferred tasks, 20 rows go out
  // and the count says 35.
  q.DeferredCount = static_cast<std::int64_t>(total);
  return q;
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

// An existing computer ID is activated and a missing one is registered. cfg is changed in place,
// so a new ID stays in the caller's copy even when saving it fails. store must not be null, since
// it is dereferenced below.
Result<CloudReceiver> ensureCloudReceiver(const CancelToken& cancel, const std::string& cfgPath, appconfig::Config& cfg,
                                          std::shared_ptr<storage::Service> store, const std::string& computerName) {
  auto keys = cloudkeys::Ensure(cfg);
  if (!keys) return Fail(keys.error());
  bool changed = keys->ConfigChanged;

  auto client = std::make_shared<cloudclient::Client>(cloudclient::New(cfg.CloudBaseURL, cfg.CloudToken));
  bool registerAnew = cfg.CloudComputerID.empty();
  if (!registerAnew) {
    if (auto st = client->ActivateComputer(cancel, cfg.CloudComputerID); !st) {
      // Only an ID the relay does not know leads to a new registration. Any other failure, such as
      // a lost connection, ends the setup and keeps the ID for the next try.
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
  // The bare throw rethrows the exception in flight to find its type, so this may only be called
  // from inside a catch block; elsewhere it would terminate the program.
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
// logged as the pass's error, and the loop goes on. Returns whether the
// pass went well and left tasks for the next one.
bool passAndRecord(const CancelToken& cancel, cloudreceive::Receiver& receiver, CloudReceiveStatus& status,
                   const std::shared_ptr<logging::Logger>& logger, bool logQuiet) noexcept {
  try {
    const auto pass = receiver.RunOnce(cancel);
    const bool recorded = status.MarkPassResult(cancel, pass.Err);
    if (pass.Err) {
      if (!recorded) return false;  // cut short by the stop, not a failure of receiving
      logging::WriteEvent(logger, logging::CloudReceiveFailed(pass.Err->Text()));
    } else if (logQuiet || pass.Result.Processed > 0 || pass.Result.Completed > 0) {
      logging::WriteEvent(logger, logging::CloudReceiveCompleted(pass.Result.Completed));
    }
    // A failed pass never asks for an immediate successor, so errors are retried at the pace of
    // the interval and not in a tight loop.
    return pass.More && !pass.Err;
  } catch (...) {
    // Building the text, recording and logging can throw as well, and an exception leaving this
    // noexcept function would end the process.
    try {
      const Error err = Error::Msg("cloud receive pass: " + currentExceptionText());
      if (status.MarkPassResult(cancel, err)) {
        logging::WriteEvent(logger, logging::CloudReceiveFailed(err.Text()));
      }
    } catch (...) {
    }
  }
  return false;
}

}  // namespace

void runCloudReceiveLoop(CancelToken cancel, std::shared_ptr<cloudreceive::Receiver> receiver,
                         std::shared_ptr<CloudReceiveStatus> status, std::shared_ptr<logging::Logger> logger,
                         std::chrono::milliseconds interval) {
  bool more = passAndRecord(cancel, *receiver, *status, logger, true);
  // Ticks are counted from the end of the first pass. The interval must be positive, or the
  // catch-up loop below would not end.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s interval, suppose the pass of tick 30 lasts until 100. The next tick, 60, is
    // overdue, so there is no wait; the tick then moves over 90 to 120 and one pass starts at 100.
    // Leftover tasks skip the wait in the same way.
    if (!more && next > now && cancel.WaitFor(next - now)) return;
    // Needed because the wait, which also notices cancellation, is skipped when work is left or a
    // tick is overdue.
    if (cancel.Cancelled()) return;
    // Ticks that fell due while a pass ran count as one.
    const auto due = std::chrono::steady_clock::now();
    while (next <= due) next += interval;
    more = passAndRecord(cancel, *receiver, *status, logger, false);
  }
}

// cfg is kept by reference and must outlive the controller. An empty loop selects the standard one
// with its default interval; tests or other callers can pass their own setup and loop.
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

CloudReceiveController::~CloudReceiveController() { Stop(); }

// Taking the controller's lock after the cancellation waits for a running Enable to return, so the
// loop it may have started is in the list before the joins. A loop must not call this from its own
// thread, as it would wait for itself.
void CloudReceiveController::Stop() {
  Shutdown();
  // An Enable in progress ends soon, its setup cancelled.
  std::lock_guard lock(mu_);
  std::lock_guard threads(loopsMu_);
  for (auto& l : loops_) {
    if (l.Thread.joinable()) l.Thread.join();
  }
  loops_.clear();
}

void CloudReceiveController::Shutdown() {
  // Cancelled before the list is walked. An Enable running at the same time has either listed its
  // loop already, and it is cancelled here, or will see this token cancelled after listing it.
  closing_.Cancel();
  std::lock_guard lock(loopsMu_);
  for (auto& l : loops_) l.Cancel.Cancel();
}

// Call with the controller's lock held. It only cancels and does not join, so the old thread may
// still be ending its pass when this returns.
void CloudReceiveController::stopLoop() {
  if (cancel_) {
    cancel_->Cancel();
    cancel_.reset();
  }
}

// The controller's lock is held throughout, relay calls included, so Disable and UpdateConfig wait
// until the setup is over.
Result<server::CloudIdentity> CloudReceiveController::Enable(const std::string& baseURL, const std::string& token,
                                                             const std::string& userID,
                                                             const std::string& computerName) {
  std::lock_guard lock(mu_);
  stopLoop();
  status_->SetFailedTasks(nullptr);
  {
    // Loops that ended are joined; a stopped one still ending stays listed.
    std::lock_guard threads(loopsMu_);
    // The flag is set after the loop function has returned, so these joins wait only for the last
    // moments of a thread.
    std::erase_if(loops_, [](LoopThread& l) {
      if (!l.Ended->load()) return false;
      l.Thread.join();
      return true;
    });
  }
  const CancelToken closing = closing_.Token();
  if (closing.Cancelled()) return Fail(cloudclient::ErrCancelled);
  // An empty argument keeps the configured value.
  if (!baseURL.empty()) cfg_.CloudBaseURL = baseURL;
  if (!token.empty()) cfg_.CloudToken = token;
  if (!userID.empty()) {
    // The computer ID belongs to the previous account: going from user "u1" to "u2" drops it, and
    // the standard setup then registers the computer anew. Filling in a user ID where none was set
    // keeps it.
    if (!cfg_.CloudUserID.empty() && cfg_.CloudUserID != userID) cfg_.CloudComputerID.clear();
    cfg_.CloudUserID = userID;
  }
  // The setup's relay calls end when the engine stops.
  auto set = setup_(closing, cfgPath_, cfg_, store_, computerName);
  if (!set) {
    // Enabled but not active: receiving is wanted, yet no loop runs. The old loop was already
    // stopped above.
    status_->MarkEnabled(false);
    status_->MarkResult(set.error());
    logging::WriteEvent(logger_, logging::CloudReceiveSetupFailed(set.error().Text()));
    return Fail(set.error());
  }
  // The standard setup saves only when the keys or the computer ID changed, so a new address,
  // token or user alone reaches the file here.
  if (auto st = appconfig::Save(cfgPath_, cfg_); !st) {
    status_->MarkEnabled(false);
    status_->MarkResult(st.error());
    return Fail(st.error());
  }
  set->Receiver->Transfers = transfers_;
  // Each loop starts with an empty record, so deferrals from before a switch-on do not carry over.
  // It is set before the thread starts, as the passes use the receiver from then on.
  set->Receiver->Failures = std::make_shared<cloudreceive::FailedTasks>();
  cancel_.emplace();
  const CancelToken loopToken = cancel_->Token();
  if (auto client = std::dynamic_pointer_cast<cloudclient::Client>(set->Receiver->Client)) {
    // The observer holds the status and this loop's token but not the controller, so it stays
    // valid however long the client lives.
    client->SetStallObserver([status = status_, loopToken](bool waiting, const std::string& request) {
      status->MarkWaiting(loopToken, waiting, request);
    });
  }
  status_->SetFailedTasks(set->Receiver->Failures);
  status_->MarkEnabled(true);
  logging::WriteEvent(logger_, logging::CloudReceiveEnabled(cfg_.CloudComputerID));
  std::lock_guard threads(loopsMu_);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Nothing a loop step throws leaves its thread.
  std::thread thread(
      [loop = loop_, ended](CancelToken c, std::shared_ptr<cloudreceive::Receiver> r,
                            std::shared_ptr<CloudReceiveStatus> st, std::shared_ptr<logging::Logger> l) noexcept {
        try {
          loop(std::move(c), std::move(r), std::move(st), std::move(l));
        } catch (...) {
        }
        ended->store(true);
      },
      loopToken, set->Receiver, status_, logger_);
  // The list gets its own handle on the cancellation, so Shutdown can reach this loop without the
  // controller's lock and even after stopLoop has dropped cancel_.
  loops_.push_back(LoopThread{*cancel_, std::move(ended), std::move(thread)});
  // A Shutdown that came during the setup finds this loop cancelled too.
  if (closing.Cancelled()) cancel_->Cancel();
  return server::CloudIdentity{cfg_.CloudComputerID, set->Keys.Fingerprint};
}

void CloudReceiveController::SetTransfers(std::shared_ptr<transfers::Registry> transfers) {
  std::lock_guard lock(mu_);
  transfers_ = std::move(transfers);
}

Status CloudReceiveController::Disable() {
  std::lock_guard lock(mu_);
  stopLoop();
  // The file is cleared before the settings in memory. If that fails, they remain, though the loop
  // is already stopped.
  if (auto st = appconfig::ClearCloudReceiveConfig(cfgPath_); !st) return st;
  cfg_.CloudBaseURL.clear();
  cfg_.CloudToken.clear();
  cfg_.CloudUserID.clear();
  cfg_.CloudComputerID.clear();
  status_->MarkDisabled();
  return {};
}

// edit runs twice, on two different configurations, so it should set values and not toggle them.
// It runs under the controller's lock and must not call back into the controller. If the file
// cannot be loaded, the running configuration has already been edited.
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
  // A name of nothing but spaces counts as missing and is replaced by the detected one.
  std::string name(TrimSpace(computerName));
  if (name.empty()) name = detectComputerName();
  auto set = ensureCloudReceiver(CancelToken::Never(), cfgPath, cfg, std::move(store), name);
  if (!set) {
    printError(err, "云端接收配置失败", "Cloud receive setup failed", set.error());
    return 1;
  }
  // Exactly one pass, with no way to cancel it; tasks beyond what a pass takes are left for
  // another run.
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
