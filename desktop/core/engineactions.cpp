// The view model's engine actions: the first look, the folder choice,
// starting and stopping the engine, the status reads and their polling, the
// binding reset, and opening the folder, the logs and the admin page.
#include "desktop/core/servicedashboardviewmodel.hpp"

#include <QDir>
#include <QFileInfo>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardsettings.hpp"
#include "desktop/core/statuspollingtask.hpp"

namespace tw::desktop {

using namespace settingkeys;

// Reads the status once and starts polling only if that left a status, so an app opened with no
// engine does not poll. The QPointer covers a view model destroyed before the read ends; done runs
// outside that check.
void ServiceDashboardViewModel::onAppear(Done done) {
  QPointer<ServiceDashboardViewModel> self(this);
  refreshStatus([self, done] {
    if (self && self->serviceStatus_) self->startStatusPolling();
    finish(done);
  });
}

void ServiceDashboardViewModel::chooseTargetDirectory() {
  if (directoryAccess_ == nullptr) return;
  // The chooser opens at the current folder, else the home folder.
  const bool current = !targetDir_.isEmpty() && QFileInfo(targetDir_).isDir();
  const auto chosen = directoryAccess_->chooseDirectory(current ? targetDir_ : QDir::homePath());
  if (!chosen) return;
  setTargetDir(*chosen);
  writeSetting(kTargetDir, targetDir_);
}

void ServiceDashboardViewModel::startService() {
  if (!canStartService()) return;
  // Never a second engine beside the one the user service runs: show that one.
  if (userService_->mainPID() && engineBaseURL()) {
    setStatusText(kRunning);
    setLastError(std::nullopt);
    return startStatusPolling();
  }
  // A signed-in start also hands over the cloud values; otherwise the engine gets the folder
  // alone.
  const auto started = isSignedIn() ? processController_->start(targetDir_, cloudBaseURLText_, cloudToken_,
                                                                cloudUserID_, cloudComputerName_)
                                    : processController_->start(targetDir_);
  if (!started) {
    setStatusText(kStartFailed);
    setLastError(started.error().description());
    return;
  }
  // Written only after a start that worked: a failed one returns above with the settings untouched
  // and no polling begun.
  writeSetting(kTargetDir, targetDir_);
  saveCloudBaseURL();
  writeSetting(kCloudComputerName, cloudComputerName_);
  setStatusText(kRunning);
  setLastError(std::nullopt);
  startStatusPolling();
}

// deleteLater keeps the task alive until the event loop runs again, so this may be called from
// within one of the task's own callbacks.
void ServiceDashboardViewModel::stopStatusPolling() {
  if (!statusTask_) return;
  statusTask_->cancel();
  statusTask_->deleteLater();
  statusTask_ = nullptr;
}

void ServiceDashboardViewModel::stopService() {
  // Read before terminateProcess(), because afterwards the state can already be NotRunning and our
  // own engine would look like the user service's.
  const bool ownEngine = processController_->process() && processController_->process()->state() != QProcess::NotRunning;
  processController_->terminateProcess();
  processController_->terminateStaleEngines();
  // An engine the user service runs is stopped through the service manager
  // (which would otherwise start it again), and only when it is not ours.
  if (!ownEngine && userService_->mainPID()) userService_->stop();
  processController_->setRunning(false);
  stopStatusPolling();
  setServiceStatus(std::nullopt);
  setAdminURLText(QString());
  removeSetting(kAdminURLText);
  setStatusText(kNotRunning);
}

void ServiceDashboardViewModel::refreshStatus(Done done) {
  refreshStatusUnless(std::make_shared<bool>(false), nullptr, std::move(done));
}

// The caller shares cancelled and may set it while the read is out; the reply is then dropped,
// with no state changed and done not run. With no engine address nothing is sent, and inFlight
// stays as it was.
void ServiceDashboardViewModel::refreshStatusUnless(std::shared_ptr<bool> cancelled, QPointer<QNetworkReply>* inFlight,
                                                    Done done) {
  const auto base = engineBaseURL();
  if (!base) {
    setStatusText(kNotRunning);
    return finish(done);
  }
  const QUrl baseURL = *base;
  auto reply = apiClient_->fetchStatus(baseURL, [this, baseURL, cancelled, done](DesktopResult<ServiceStatus> result) {
    if (*cancelled) return;
    if (result) {
      setServiceStatus(*result);
      // The engine's own folder replaces the one held here, so the two agree even when the engine
      // was started elsewhere.
      setTargetDir(result->targetDir);
      // A missing or empty ID keeps the last known one, in memory and in the settings.
      if (result->cloudComputerID && !result->cloudComputerID->isEmpty()) {
        setCloudComputerID(*result->cloudComputerID);
        writeSetting(kCloudComputerID, cloudComputerID_);
      }
      setStatusText(kRunning);
      setAdminURLText(ServiceAPIClient::endpoint(baseURL, QStringLiteral("/admin")).toString(QUrl::FullyEncoded));
      writeSetting(kTargetDir, targetDir_);
      writeSetting(kAdminURLText, adminURLText_);
      // Only a message left by a failed status read is cleared; a failed reset, say, stays on show
      // through later good reads.
      if (lastErrorIsFromStatusRead()) setLastError(std::nullopt);
    } else {
      // While our own process runs, a failed read keeps the last status and status word, as the
      // engine may still be starting or just be slow.
      if (!processController_->isRunning()) {
        setServiceStatus(std::nullopt);
        setStatusText(kNotRunning);
      }
      setStatusReadError(failureMessage(FailedAction::statusRead, result.error()));
    }
    finish(done);
  });
  if (inFlight != nullptr) *inFlight = reply;
}

void ServiceDashboardViewModel::startStatusPolling() {
  stopStatusPolling();
  statusTask_ = new StatusPollingTask(this);
  statusTask_->start();
}

// With an engine address known, the reset goes through its API and done waits for the status read
// that follows. Without one, a one-shot run gives its result directly, and done runs before this
// method returns.
void ServiceDashboardViewModel::resetPhoneBinding(Done done) {
  if (const auto engine = engineBaseURL()) {
    apiClient_->resetBinding(*engine, [this, done](DesktopResult<void> result) {
      if (!result) {
        setLastError(failureMessage(FailedAction::bindingReset, result.error()));
        return finish(done);
      }
      refreshStatus([this, done] {
        // Set after the read because the read may itself clear or replace the last error, which is
        // also where this notice is shown.
        setLastError(bindingResetNotice());
        finish(done);
      });
    });
    return;
  }
  const auto result = processController_->runResetBinding(targetDir_);
  if (!result) {
    setLastError(failureMessage(FailedAction::bindingReset, result.error()));
    return finish(done);
  }
  setServiceStatus(std::nullopt);
  setStatusText(kNotRunning);
  setLastError(bindingResetNotice());
  finish(done);
}

// Unlike the binding reset, this has no one-shot fallback: without an engine it ends in an error
// message.
void ServiceDashboardViewModel::startLibraryCheck(Done done) {
  const auto engine = engineBaseURL();
  if (!engine) {
    setLastError(QStringLiteral("服务未运行，无法校验资料库。"));
    return finish(done);
  }
  apiClient_->startLibraryCheck(*engine, [this, done](DesktopResult<void> result) {
    if (!result) {
      setLastError(QStringLiteral("资料库校验未能开始：") + result.error().description());
      return finish(done);
    }
    refreshStatus(done);
  });
}

// The message is set only when an opener was there and refused; with no opener nothing happens.
void ServiceDashboardViewModel::openOrExplain(const QUrl& url, const QString& failureMessage) {
  if (urlOpener_ == nullptr || urlOpener_->open(url)) return;
  setLastError(failureMessage);
}

void ServiceDashboardViewModel::openTargetDirectory() {
  if (targetDir_.isEmpty()) return;
  openOrExplain(QUrl::fromLocalFile(targetDir_), openFailureMessage(OpenTarget::targetDirectory, targetDir_));
}

void ServiceDashboardViewModel::openLogDirectory() {
  if (!serviceStatus_) return;
  const QString& logDir = serviceStatus_->logDir;
  openOrExplain(QUrl::fromLocalFile(logDir), openFailureMessage(OpenTarget::logDirectory, logDir));
}

void ServiceDashboardViewModel::openAdminPage() {
  if (const auto url = adminPageURL()) {
    openOrExplain(*url, openFailureMessage(OpenTarget::adminPage, adminURLText_));
  }
}

void ServiceDashboardViewModel::openReceivedFile(const QString& file) {
  openOrExplain(QUrl::fromLocalFile(file), openFailureMessage(OpenTarget::receivedFile, file));
}

void ServiceDashboardViewModel::showReceivedFileInFolder(const QString& file) {
  const QString folder = QFileInfo(file).absolutePath();
  // Captures this unguarded, so the asynchronous reply below checks self before calling it. For
  // /a/b.jpg the folder is /a.
  const auto openFolder = [this, folder] {
    openOrExplain(QUrl::fromLocalFile(folder), openFailureMessage(OpenTarget::receivedFileFolder, folder));
  };
  if (fileManager_ == nullptr) return openFolder();
  fileManager_->showItem(file, [self = QPointer(this), openFolder](bool shown) {
    if (!shown && self) openFolder();
  });
}

}  // namespace tw::desktop
