#include "desktop/core/servicedashboardviewmodel.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTimer>

namespace tw::desktop {

namespace {

const QString kTargetDir = QStringLiteral("targetDir");
const QString kAdminURLText = QStringLiteral("adminURLText");
const QString kCloudBaseURLText = QStringLiteral("cloudBaseURLText");
const QString kRemoteEmail = QStringLiteral("remoteEmail");
const QString kCloudToken = QStringLiteral("cloudToken");
const QString kCloudUserID = QStringLiteral("cloudUserID");
const QString kCloudComputerID = QStringLiteral("cloudComputerID");
const QString kCloudComputerName = QStringLiteral("cloudComputerName");

const QString kNotRunning = QStringLiteral("未运行");
const QString kRunning = QStringLiteral("运行中");
const QString kStartFailed = QStringLiteral("启动失败");
const QString kResetNotice = QStringLiteral("手机绑定已重置。请在手机端重新输入配对码连接。");

void finish(const ServiceDashboardViewModel::Done& done) {
  if (done) done();
}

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

QString ServiceDashboardViewModel::secureStoreUnavailableNotice() {
  return QStringLiteral("系统安全存储不可用：本次登录只在应用运行期间有效，退出后不会被记住。");
}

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
  tokenStore_ = env.tokenStore ? std::move(env.tokenStore) : std::make_unique<KeychainTokenStore>();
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
  cloudToken_ = loadToken();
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
  if (!defaults_->contains(key)) return fallback;
  const QVariant value = defaults_->value(key);
  return value.canConvert<QString>() ? value.toString() : fallback;
}

void ServiceDashboardViewModel::writeSetting(const QString& key, const QString& value) { defaults_->setValue(key, value); }

void ServiceDashboardViewModel::removeSetting(const QString& key) { defaults_->remove(key); }

QString ServiceDashboardViewModel::loadToken() {
  const auto stored = tokenStore_->read();
  if (!stored) {
    // Without a secure store the token lives in memory only; a value an
    // earlier version left in the settings store is still used.
    qWarning().noquote() << "Secure credential store unavailable:" << stored.error();
    tokenInMemoryOnly_ = true;
    return readSetting(kCloudToken, QString());
  }
  if (*stored && !(*stored)->isEmpty()) return **stored;
  const QString legacy = readSetting(kCloudToken, QString());
  if (legacy.isEmpty()) return QString();
  // A token from the plain settings store moves to the secure store, and
  // leaves the settings store once it is there.
  if (auto moved = tokenStore_->write(legacy); moved) {
    removeSetting(kCloudToken);
  } else {
    qWarning().noquote() << "Secure credential store unavailable:" << moved.error();
    tokenInMemoryOnly_ = true;
  }
  return legacy;
}

void ServiceDashboardViewModel::useMemoryTokenStore() {
  tokenInMemoryOnly_ = true;
  if (secureStoreNotice_) return;
  secureStoreNotice_ = secureStoreUnavailableNotice();
  emit secureStoreNoticeChanged();
}

void ServiceDashboardViewModel::writeToken(const QString& token) {
  if (token.isEmpty()) return removeToken();
  if (!tokenInMemoryOnly_) {
    if (auto written = tokenStore_->write(token); written) {
      removeSetting(kCloudToken);
      return;
    } else {
      qWarning().noquote() << "Secure credential store unavailable:" << written.error();
    }
  }
  // The token stays in cloudToken_ for this run; it is never written to the
  // settings store or a file.
  useMemoryTokenStore();
}

void ServiceDashboardViewModel::removeToken() {
  if (auto removed = tokenStore_->remove(); !removed && !tokenInMemoryOnly_) {
    qWarning().noquote() << "Failed to remove the cloud token from the secure credential store:" << removed.error();
  }
  removeSetting(kCloudToken);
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

namespace {

DesktopResult<QUrl> parseCloudBaseURL(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (text.isEmpty() || !url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    return std::unexpected(DesktopError::cloudInvalidURL());
  }
  return url;
}

}  // namespace

DesktopResult<QUrl> ServiceDashboardViewModel::cloudBaseURL() const { return parseCloudBaseURL(cloudBaseURLText_); }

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
      setStatusReadError(QStringLiteral("状态读取失败：") + result.error().description());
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

void ServiceDashboardViewModel::requestVerificationCode(Done done) {
  if (!canRequestCode()) return finish(done);
  setIsRequestingCode(true);
  setLastError(std::nullopt);
  auto fail = [this, done](const DesktopError& error) {
    setLastError(QStringLiteral("验证码获取失败：") + error.description());
    setIsRequestingCode(false);
    finish(done);
  };
  const auto base = cloudBaseURL();
  if (!base) return fail(base.error());
  cloudAuthClient_->requestCode(*base, remoteEmail_,
                                [this, done, fail](DesktopResult<DesktopCloudRequestCodeResponse> reply) {
                                  if (!reply) return fail(reply.error());
                                  setDevCode(reply->devCode.value_or(QString()));
                                  writeSetting(kRemoteEmail, remoteEmail_);
                                  saveCloudBaseURL();
                                  setIsRequestingCode(false);
                                  finish(done);
                                });
}

void ServiceDashboardViewModel::enableRemoteSync(Done done) {
  if (!canEnableRemoteSync()) return finish(done);
  setIsEnablingRemoteSync(true);
  setLastError(std::nullopt);
  const QString previousToken = cloudToken_;
  const QString previousUserID = cloudUserID_;
  auto fail = [this, done, previousToken, previousUserID](const DesktopError& error) {
    setCloudCredentials(previousToken, previousUserID);
    writeToken(previousToken);
    writeUserID(previousUserID);
    setLastError(QStringLiteral("远程同步开启失败：") + error.description());
    setIsEnablingRemoteSync(false);
    finish(done);
  };
  const auto base = cloudBaseURL();
  if (!base) return fail(base.error());
  cloudAuthClient_->verifyCode(
      *base, remoteEmail_, verificationCode_, [this, done, fail](DesktopResult<DesktopCloudVerifyCodeResponse> reply) {
        if (!reply) return fail(reply.error());
        setCloudCredentials(reply->token, reply->userID);
        setVerificationCode(QString());
        writeSetting(kRemoteEmail, remoteEmail_);
        saveCloudBaseURL();
        writeToken(cloudToken_);
        writeUserID(cloudUserID_);
        writeSetting(kCloudComputerName, cloudComputerName_);
        activateCloudReceive([this, done, fail](DesktopResult<void> activated) {
          if (!activated) return fail(activated.error());
          setIsEnablingRemoteSync(false);
          finish(done);
        });
      });
}

void ServiceDashboardViewModel::activateCloudReceive(std::function<void(DesktopResult<void>)> done) {
  if (targetDir_.isEmpty()) return done(std::unexpected(DesktopError::targetDirectoryRequired()));
  const auto engine = engineBaseURL();
  if (!engine) return done(std::unexpected(DesktopError::receiverNotActive(QStringLiteral("主服务未运行"))));
  const auto base = cloudBaseURL();
  if (!base) return done(std::unexpected(base.error()));
  const CloudReceiveRequest request{.enabled = true,
                                    .cloudBaseURL = base->toString(QUrl::FullyEncoded),
                                    .cloudToken = cloudToken_,
                                    .cloudUserID = cloudUserID_,
                                    .cloudComputerName = cloudComputerName_};
  apiClient_->enableCloudReceive(*engine, request, [this, done](DesktopResult<CloudReceiveResponse> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (reply->cloudComputerID && !reply->cloudComputerID->isEmpty()) {
      setCloudComputerID(*reply->cloudComputerID);
      writeSetting(kCloudComputerID, cloudComputerID_);
    }
    refreshStatus([done] { done({}); });
  });
}

void ServiceDashboardViewModel::abandonPendingQuietly(Done done) {
  QPointer<ServiceDashboardViewModel> self(this);
  auto proceed = [self, done] {
    if (!self) return finish(done);
    QString computerID = self->cloudComputerID_;
    if (computerID.isEmpty() && self->serviceStatus_) computerID = self->serviceStatus_->cloudComputerID.value_or(QString());
    if (!self->isSignedIn() || computerID.isEmpty()) return finish(done);
    const auto base = self->cloudBaseURL();
    if (!base) return finish(done);
    self->cloudAuthClient_->abandonPending(*base, self->cloudToken_, computerID,
                                           [done](DesktopResult<DesktopCloudAbandonPendingResponse>) { finish(done); });
  };
  if (!serviceStatus_) return refreshStatus(proceed);
  proceed();
}

void ServiceDashboardViewModel::disableRemoteSync(Done done) {
  setLastError(std::nullopt);
  auto apply = [this, done](DesktopResult<void> result) {
    if (!result) {
      setLastError(QStringLiteral("关闭远程同步失败：") + result.error().description());
      return finish(done);
    }
    setCloudCredentials(QString(), QString());
    setCloudComputerID(QString());
    setVerificationCode(QString());
    setDevCode(QString());
    removeToken();
    removeSetting(kCloudUserID);
    removeSetting(kCloudComputerID);
    refreshStatus(done);
  };
  if (const auto engine = engineBaseURL()) return apiClient_->disableCloudReceive(*engine, apply);
  apply(processController_->runDisableCloudReceive());
}

void ServiceDashboardViewModel::resetPhoneBinding(Done done) {
  if (const auto engine = engineBaseURL()) {
    apiClient_->resetBinding(*engine, [this, done](DesktopResult<void> result) {
      if (!result) {
        setLastError(QStringLiteral("重置手机绑定失败：") + result.error().description());
        return finish(done);
      }
      refreshStatus([this, done] {
        setLastError(kResetNotice);
        finish(done);
      });
    });
    return;
  }
  const auto result = processController_->runResetBinding(targetDir_);
  if (!result) {
    setLastError(QStringLiteral("重置手机绑定失败：") + result.error().description());
    return finish(done);
  }
  setServiceStatus(std::nullopt);
  setStatusText(kNotRunning);
  setLastError(kResetNotice);
  finish(done);
}

void ServiceDashboardViewModel::openOrExplain(const QUrl& url, const QString& failureMessage) {
  if (urlOpener_ == nullptr || urlOpener_->open(url)) return;
  setLastError(failureMessage);
}

void ServiceDashboardViewModel::openTargetDirectory() {
  if (targetDir_.isEmpty()) return;
  openOrExplain(QUrl::fromLocalFile(targetDir_), QStringLiteral("无法打开保存目录，请在文件管理器中打开：") + targetDir_);
}

void ServiceDashboardViewModel::openLogDirectory() {
  if (!serviceStatus_) return;
  const QString& logDir = serviceStatus_->logDir;
  openOrExplain(QUrl::fromLocalFile(logDir), QStringLiteral("无法打开日志目录，请在文件管理器中打开：") + logDir);
}

void ServiceDashboardViewModel::openAdminPage() {
  if (const auto url = adminPageURL()) {
    openOrExplain(*url, QStringLiteral("无法打开管理页面，请在浏览器中打开：") + adminURLText_);
  }
}

void ServiceDashboardViewModel::saveCloudBaseURL() {
  if (!cloudBaseURLPinned_) writeSetting(kCloudBaseURLText, cloudBaseURLText_);
}

DesktopResult<void> ServiceDashboardViewModel::changeCloudBaseURL(const QString& text) {
  if (!canChangeCloudBaseURL()) return std::unexpected(DesktopError::platform(QStringLiteral("当前不能更改中转服务地址。")));
  const QString address = text.trimmed();
  if (const auto valid = parseCloudBaseURL(address); !valid) return std::unexpected(valid.error());
  setCloudBaseURLText(address);
  // A development code came from the relay used before.
  setDevCode(QString());
  saveCloudBaseURL();
  return {};
}

}  // namespace tw::desktop
