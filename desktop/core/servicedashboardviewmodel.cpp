#include "desktop/core/servicedashboardviewmodel.hpp"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTimer>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardsettings.hpp"

namespace tw::desktop {

using namespace settingkeys;

namespace {

const QString kNotRunning = QStringLiteral("未运行");
const QString kRunning = QStringLiteral("运行中");
const QString kStartFailed = QStringLiteral("启动失败");

}  // namespace

// The polling loop: a status read at once, then one 2 seconds after each
// read has ended, until cancelled. Cancelling drops a read in flight.
class StatusPollingTask : public QObject {
 public:
  explicit StatusPollingTask(ServiceDashboardViewModel* model) : QObject(model), model_(model) {
    timer_.setSingleShot(true);
    timer_.setInterval(2000);
    connect(&timer_, &QTimer::timeout, this, &StatusPollingTask::step);
  }

  void start() { step(); }

  void cancel() {
    *cancelled_ = true;
    timer_.stop();
    if (inFlight_) inFlight_->abort();
  }

 private:
  void step() {
    if (*cancelled_) return;
    if (!model_) return;
    model_->refreshStatusUnless(cancelled_, &inFlight_, [this, cancelled = cancelled_] {
      if (*cancelled) return;
      timer_.start();
    });
  }

  QPointer<ServiceDashboardViewModel> model_;
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  QPointer<QNetworkReply> inFlight_;
  QTimer timer_;
};

ServiceDashboardViewModel::ServiceDashboardViewModel(QObject* parent) : ServiceDashboardViewModel(Environment{}, parent) {}

ServiceDashboardViewModel::ServiceDashboardViewModel(Environment env, QObject* parent)
    : QObject(parent),
      statusText_(kNotRunning),
      directoryAccess_(env.directoryAccess),
      urlOpener_(env.urlOpener) {
  if (env.settings != nullptr) {
    defaults_ = env.settings;
  } else {
    ownSettings_ = std::make_unique<QSettings>();
    defaults_ = ownSettings_.get();
  }
  tokens_ = std::make_unique<CloudTokenKeeper>(
      env.tokenStore ? std::move(env.tokenStore) : std::make_unique<KeychainTokenStore>(), *defaults_);
  userService_ = env.userService ? std::move(env.userService) : std::make_shared<UserService>();
  const auto processOptions = env.processOptions.value_or(ServiceProcessController::defaultOptions());
  processController_ = new ServiceProcessController(processOptions, this);
  apiClient_ = new ServiceAPIClient(this);
  cloudAuthClient_ = new DesktopCloudAuthClient(this);
  connect(processController_, &ServiceProcessController::isRunningChanged, this,
          &ServiceDashboardViewModel::derivedChanged);

  const QString defaultBase = env.defaultCloudBaseURL.value_or(builtInCloudBaseURL());
  const std::optional<QString> pinnedBase = administratorCloudBaseURL(processOptions.appDirectory);
  cloudBaseURLPinned_ = pinnedBase.has_value();
  const QString host = env.hostName.value_or(hostLocalizedName());
  targetDir_ = readSetting(kTargetDir, QString());
  adminURLText_ = readSetting(kAdminURLText, QString());
  cloudBaseURLText_ = pinnedBase ? *pinnedBase : readSetting(kCloudBaseURLText, defaultBase);
  remoteEmail_ = readSetting(kRemoteEmail, QString());
  cloudToken_ = tokens_->load();
  cloudUserID_ = readSetting(kCloudUserID, QString());
  cloudComputerID_ = readSetting(kCloudComputerID, QString());
  cloudComputerName_ = readSetting(kCloudComputerName, host);
}

ServiceDashboardViewModel::~ServiceDashboardViewModel() {
  if (statusTask_) statusTask_->cancel();
}

// ---- fields ----

template <class T>
void ServiceDashboardViewModel::assign(T& field, T value, void (ServiceDashboardViewModel::*changed)()) {
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
  emit derivedChanged();
}

void ServiceDashboardViewModel::setTargetDir(const QString& v) { assign(targetDir_, v, &ServiceDashboardViewModel::targetDirChanged); }
void ServiceDashboardViewModel::setCloudBaseURLText(const QString& v) {
  assign(cloudBaseURLText_, v, &ServiceDashboardViewModel::cloudBaseURLTextChanged);
}
void ServiceDashboardViewModel::setRemoteEmail(const QString& v) { assign(remoteEmail_, v, &ServiceDashboardViewModel::remoteEmailChanged); }
void ServiceDashboardViewModel::setVerificationCode(const QString& v) {
  assign(verificationCode_, v, &ServiceDashboardViewModel::verificationCodeChanged);
}
void ServiceDashboardViewModel::setCloudComputerName(const QString& v) {
  assign(cloudComputerName_, v, &ServiceDashboardViewModel::cloudComputerNameChanged);
}
void ServiceDashboardViewModel::setStatusText(const QString& v) { assign(statusText_, v, &ServiceDashboardViewModel::statusTextChanged); }
void ServiceDashboardViewModel::setAdminURLText(const QString& v) {
  assign(adminURLText_, v, &ServiceDashboardViewModel::adminURLTextChanged);
}
void ServiceDashboardViewModel::setDevCode(const QString& v) { assign(devCode_, v, &ServiceDashboardViewModel::devCodeChanged); }
void ServiceDashboardViewModel::setCloudComputerID(const QString& v) {
  assign(cloudComputerID_, v, &ServiceDashboardViewModel::cloudComputerIDChanged);
}
void ServiceDashboardViewModel::setIsRequestingCode(bool v) {
  assign(isRequestingCode_, v, &ServiceDashboardViewModel::isRequestingCodeChanged);
}
void ServiceDashboardViewModel::setIsEnablingRemoteSync(bool v) {
  assign(isEnablingRemoteSync_, v, &ServiceDashboardViewModel::isEnablingRemoteSyncChanged);
}
void ServiceDashboardViewModel::setLastError(const std::optional<QString>& v) {
  const bool sourceChanged = lastErrorFromStatusRead_;
  lastErrorFromStatusRead_ = false;
  if (lastError_ == v) {
    if (sourceChanged && v) emit lastErrorChanged();
    return;
  }
  assign(lastError_, v, &ServiceDashboardViewModel::lastErrorChanged);
}

void ServiceDashboardViewModel::setStatusReadError(const QString& v) {
  if (lastError_ && !lastErrorFromStatusRead_) return;
  lastErrorFromStatusRead_ = true;
  assign(lastError_, std::optional<QString>(v), &ServiceDashboardViewModel::lastErrorChanged);
}

void ServiceDashboardViewModel::dismissMessage() { setLastError(std::nullopt); }
void ServiceDashboardViewModel::setServiceStatus(const std::optional<ServiceStatus>& v) {
  assign(serviceStatus_, v, &ServiceDashboardViewModel::serviceStatusChanged);
}

void ServiceDashboardViewModel::setCloudCredentials(const QString& token, const QString& userID) {
  const bool changed = token != cloudToken_ || userID != cloudUserID_;
  cloudToken_ = token;
  cloudUserID_ = userID;
  if (changed) emit derivedChanged();
}

// ---- settings and the secure store ----

QString ServiceDashboardViewModel::readSetting(const QString& key, const QString& fallback) const {
  return readTextSetting(*defaults_, key, fallback);
}

void ServiceDashboardViewModel::writeSetting(const QString& key, const QString& value) { defaults_->setValue(key, value); }

void ServiceDashboardViewModel::removeSetting(const QString& key) { defaults_->remove(key); }

void ServiceDashboardViewModel::writeToken(const QString& token) {
  if (tokens_->write(token)) return;
  // The token stays in cloudToken_ for this run; the user is told once.
  if (secureStoreNotice_) return;
  secureStoreNotice_ = secureStoreUnavailableNotice();
  emit secureStoreNoticeChanged();
}

void ServiceDashboardViewModel::writeUserID(const QString& userID) {
  if (userID.isEmpty()) {
    removeSetting(kCloudUserID);
  } else {
    writeSetting(kCloudUserID, userID);
  }
}

// ---- derived values ----

bool ServiceDashboardViewModel::isServiceRunning() const {
  return processController_->isRunning() || serviceStatus_.has_value();
}

bool ServiceDashboardViewModel::isSignedIn() const { return !cloudToken_.isEmpty() && !cloudUserID_.isEmpty(); }

bool ServiceDashboardViewModel::canStartService() const { return !targetDir_.isEmpty() && !isServiceRunning(); }

bool ServiceDashboardViewModel::canRequestCode() const {
  return isServiceRunning() && !isSignedIn() && !remoteEmail_.isEmpty() && !isRequestingCode_ && !isEnablingRemoteSync_;
}

bool ServiceDashboardViewModel::canEnableRemoteSync() const {
  return isServiceRunning() && !isSignedIn() && !remoteEmail_.isEmpty() && !verificationCode_.isEmpty() &&
         !isRequestingCode_ && !isEnablingRemoteSync_;
}

bool ServiceDashboardViewModel::canDisableRemoteSync() const {
  return isServiceRunning() && isSignedIn() && !isRequestingCode_ && !isEnablingRemoteSync_;
}

bool ServiceDashboardViewModel::canChangeCloudBaseURL() const {
  return !cloudBaseURLPinned_ && !isSignedIn() && !isRequestingCode_ && !isEnablingRemoteSync_;
}

QString ServiceDashboardViewModel::lanAddressText() const {
  if (!serviceStatus_ || serviceStatus_->lanAddress.isEmpty()) return QStringLiteral("-");
  const QString& address = serviceStatus_->lanAddress;
  const auto base = engineBaseURL();
  if (!base || base->port() < 0) return address;
  const QString port = QString::number(base->port());
  const QHostAddress ip(address);
  if (ip.protocol() == QAbstractSocket::IPv6Protocol) return u'[' + address + QStringLiteral("]:") + port;
  if (ip.protocol() == QAbstractSocket::IPv4Protocol || !address.contains(u':')) return address + u':' + port;
  return address;  // already carries a port
}

std::optional<QUrl> ServiceDashboardViewModel::engineBaseURL() const {
  if (const auto port = ServiceProcessController::parseListenPort(processController_->lastOutput())) {
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(*port));
  }
  if (!adminURLText_.isEmpty()) {
    const QUrl admin(adminURLText_, QUrl::StrictMode);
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
    if (const auto port = configuredEnginePort(QDir::homePath())) {
      return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(*port));
    }
  }
  return std::nullopt;
}

std::optional<QUrl> ServiceDashboardViewModel::adminPageURL() const {
  if (adminURLText_.isEmpty()) return std::nullopt;
  const QUrl url(adminURLText_, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
  return url;
}

// ---- actions ----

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
  const auto started = isSignedIn() ? processController_->start(targetDir_, cloudBaseURLText_, cloudToken_,
                                                                cloudUserID_, cloudComputerName_)
                                    : processController_->start(targetDir_);
  if (!started) {
    setStatusText(kStartFailed);
    setLastError(started.error().description());
    return;
  }
  writeSetting(kTargetDir, targetDir_);
  saveCloudBaseURL();
  writeSetting(kCloudComputerName, cloudComputerName_);
  setStatusText(kRunning);
  setLastError(std::nullopt);
  startStatusPolling();
}

void ServiceDashboardViewModel::stopStatusPolling() {
  if (!statusTask_) return;
  statusTask_->cancel();
  statusTask_->deleteLater();
  statusTask_ = nullptr;
}

void ServiceDashboardViewModel::stopService() {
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
      setTargetDir(result->targetDir);
      if (result->cloudComputerID && !result->cloudComputerID->isEmpty()) {
        setCloudComputerID(*result->cloudComputerID);
        writeSetting(kCloudComputerID, cloudComputerID_);
      }
      setStatusText(kRunning);
      setAdminURLText(ServiceAPIClient::endpoint(baseURL, QStringLiteral("/admin")).toString(QUrl::FullyEncoded));
      writeSetting(kTargetDir, targetDir_);
      writeSetting(kAdminURLText, adminURLText_);
      if (lastErrorIsFromStatusRead()) setLastError(std::nullopt);
    } else {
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

void ServiceDashboardViewModel::resetPhoneBinding(Done done) {
  if (const auto engine = engineBaseURL()) {
    apiClient_->resetBinding(*engine, [this, done](DesktopResult<void> result) {
      if (!result) {
        setLastError(failureMessage(FailedAction::bindingReset, result.error()));
        return finish(done);
      }
      refreshStatus([this, done] {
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

}  // namespace tw::desktop
