/*
 * Finds, starts, stops and watches the engine, and tells the rest of the app through signals.
 * Requests go to the address engineBaseURL() works out anew each time; a successful status read
 * stores the admin address, which feeds that lookup in turn. start() and adoptUserServiceEngine()
 * begin polling, and stop() ends it and clears what was learned. Resetting the binding and
 * switching cloud receiving off use the engine's API when an address is known, else a one-shot run
 * of the engine.
 */
#include "desktop/core/enginesession.hpp"

#include <QDir>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardsettings.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/statuspollingtask.hpp"

namespace tw::desktop {

using namespace settingkeys;

namespace {

void finish(const EngineSession::Done& done) {
  if (done) done();
}

QUrl loopbackPort(qint64 port) { return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(port)); }

}  // namespace

// A null userService is replaced by a default one, so later code uses it unchecked. The stored
// admin address lets this session find an engine left running by an earlier one.
EngineSession::EngineSession(ServiceProcessController::Options processOptions, std::shared_ptr<UserService> userService,
                             QSettings& settings, QObject* parent)
    : QObject(parent),
      process_(new ServiceProcessController(std::move(processOptions), this)),
      api_(new ServiceAPIClient(this)),
      userService_(userService ? std::move(userService) : std::make_shared<UserService>()),
      settings_(settings),
      statusText_(kNotRunning),
      adminURLText_(readTextSetting(settings, kAdminURLText, QString())) {
  connect(process_, &ServiceProcessController::isRunningChanged, this, &EngineSession::runningChanged);
}

EngineSession::~EngineSession() {
  if (poller_) poller_->cancel();
}

void EngineSession::setStatus(const std::optional<ServiceStatus>& value) {
  // Without this check, each poll would signal a change even when it read the same status.
  if (status_ == value) return;
  status_ = value;
  emit statusChanged();
}

void EngineSession::setStatusText(const QString& value) {
  if (statusText_ == value) return;
  statusText_ = value;
  emit statusTextChanged();
}

void EngineSession::setAdminURLText(const QString& value) {
  if (adminURLText_ == value) return;
  adminURLText_ = value;
  emit adminURLTextChanged();
}

bool EngineSession::isRunning() const { return process_->isRunning() || status_.has_value(); }

std::optional<QUrl> EngineSession::engineBaseURL() const {
  // The banner port comes first because the stored admin address may belong to an earlier engine.
  if (const auto port = ServiceProcessController::parseListenPort(process_->lastOutput())) return loopbackPort(*port);
  if (!adminURLText_.isEmpty()) {
    const QUrl admin(adminURLText_, QUrl::StrictMode);
    // Scheme, host and an explicit port are all needed (port() gives -1 without one); the path,
    // such as /admin, is left off.
    if (admin.isValid() && !admin.scheme().isEmpty() && !admin.host().isEmpty() && admin.port() != -1) {
      QUrl base;
      base.setScheme(admin.scheme());
      base.setHost(admin.host());
      base.setPort(admin.port());
      return base;
    }
  }
  // An engine the user service runs listens on the configured port.
  if (userService_->mainPID()) {
    if (const auto port = configuredEnginePort(QDir::homePath())) return loopbackPort(*port);
  }
  return std::nullopt;
}

bool EngineSession::adoptUserServiceEngine() {
  // Both are needed: an engine whose address is not known could not be polled. On false nothing
  // has changed.
  if (!userService_->mainPID() || !engineBaseURL()) return false;
  setStatusText(kRunning);
  startPolling();
  return true;
}

DesktopResult<void> EngineSession::start(const QString& targetDir, const std::optional<CloudReceiveRequest>& cloud) {
  const auto started = cloud ? process_->start(targetDir, cloud->cloudBaseURL, cloud->cloudToken, cloud->cloudUserID,
                                               cloud->cloudComputerName)
                             : process_->start(targetDir);
  if (!started) {
    setStatusText(kStartFailed);
    return started;
  }
  setStatusText(kRunning);
  startPolling();
  return {};
}

void EngineSession::stopPolling() {
  if (!poller_) return;
  poller_->cancel();
  poller_->deleteLater();
  poller_ = nullptr;
}

void EngineSession::stop() {
  // Taken before terminateProcess() can change the state; whether the user service is stopped
  // below depends on it.
  const bool ownEngine = process_->process() && process_->process()->state() != QProcess::NotRunning;
  process_->terminateProcess();
  process_->terminateStaleEngines();
  // An engine the user service runs is stopped through the service manager
  // (which would otherwise start it again), and only when it is not ours.
  if (!ownEngine && userService_->mainPID()) userService_->stop();
  process_->setRunning(false);
  // Stopped before the status is cleared, so a read still out does not bring it back.
  stopPolling();
  setStatus(std::nullopt);
  setAdminURLText(QString());
  // Removed from the settings too, or the next session would begin with the address of a stopped
  // engine.
  settings_.remove(kAdminURLText);
  setStatusText(kNotRunning);
}

void EngineSession::readStatus(Done done) { readStatusUnless(std::make_shared<bool>(false), nullptr, std::move(done)); }

void EngineSession::readStatusUnless(std::shared_ptr<bool> cancelled, QPointer<QNetworkReply>* inFlight, Done done) {
  const auto base = engineBaseURL();
  if (!base) {
    setStatusText(kNotRunning);
    return finish(done);
  }
  const QUrl baseURL = *base;
  auto reply = api_->fetchStatus(baseURL, [this, baseURL, cancelled, done](DesktopResult<ServiceStatus> result) {
    // A dropped read sends no signal and does not run done.
    if (*cancelled) return;
    if (result) {
      setStatus(*result);
      setStatusText(kRunning);
      setAdminURLText(ServiceAPIClient::endpoint(baseURL, QStringLiteral("/admin")).toString(QUrl::FullyEncoded));
      settings_.setValue(kAdminURLText, adminURLText_);
    } else if (!process_->isRunning()) {
      // Reached only when no process of ours runs; with one running, a failed read leaves the last
      // status in place.
      setStatus(std::nullopt);
      setStatusText(kNotRunning);
    }
    if (result) {
      emit statusReadSucceeded();
    } else {
      emit statusReadFailed(result.error());
    }
    finish(done);
  });
  if (inFlight != nullptr) *inFlight = reply;
}

void EngineSession::startPolling() {
  stopPolling();
  poller_ = new StatusPollingTask(this);
  poller_->start();
}

void EngineSession::resetBinding(const QString& targetDir, std::function<void(DesktopResult<void>)> done) {
  if (const auto engine = engineBaseURL()) {
    api_->resetBinding(*engine, [this, done](DesktopResult<void> result) {
      if (!result) return done(result);
      // Reports success whatever the status read brought: the reset itself has already worked.
      readStatus([done] { done({}); });
    });
    return;
  }
  // The one-shot run has its result at hand on return, so done runs before this method returns.
  const auto result = process_->runResetBinding(targetDir);
  if (result) {
    setStatus(std::nullopt);
    setStatusText(kNotRunning);
  }
  done(result);
}

void EngineSession::switchCloudReceiveOff(std::function<void(DesktopResult<void>)> done) {
  if (const auto engine = engineBaseURL()) return api_->disableCloudReceive(*engine, std::move(done));
  done(process_->runDisableCloudReceive());
}

}  // namespace tw::desktop
