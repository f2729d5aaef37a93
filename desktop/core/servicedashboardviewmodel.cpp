// The view model itself: its construction from the environment and the saved
// settings, its fields and their change signals, the settings and the secure
// store, and the derived values. Its actions are in engineactions.cpp and
// remotesync.cpp.
#include "desktop/core/servicedashboardviewmodel.hpp"

#include <QDir>
#include <QHostAddress>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardsettings.hpp"
#include "desktop/core/statuspollingtask.hpp"

namespace tw::desktop {

using namespace settingkeys;

ServiceDashboardViewModel::ServiceDashboardViewModel(QObject* parent) : ServiceDashboardViewModel(Environment{}, parent) {}

ServiceDashboardViewModel::ServiceDashboardViewModel(Environment env, QObject* parent)
    : QObject(parent),
      statusText_(kNotRunning),
      directoryAccess_(env.directoryAccess),
      urlOpener_(env.urlOpener),
      fileManager_(env.fileManager) {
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
  recentFiles_ = new RecentFilesModel(this);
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
  recentFiles_->setStatus(serviceStatus_);
  // The engine keeps receiving with the sign-in it saved, which this app
  // could not keep: the user is told why the card shows no sign-in.
  if (v && v->cloudReceiveEnabled && !isSignedIn() && tokens_->isInMemoryOnly()) {
    showSecureStoreNotice(engineKeepsCloudReceiveNotice());
  }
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
  // The token stays in cloudToken_ for this run.
  showSecureStoreNotice(secureStoreUnavailableNotice());
}

void ServiceDashboardViewModel::showSecureStoreNotice(const QString& notice) {
  // Told once per run.
  if (secureStoreNotice_) return;
  secureStoreNotice_ = notice;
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

bool ServiceDashboardViewModel::isCloudReceiveOn() const {
  return isSignedIn() || (serviceStatus_ && serviceStatus_->cloudReceiveEnabled);
}

bool ServiceDashboardViewModel::canDisableRemoteSync() const {
  return isServiceRunning() && isCloudReceiveOn() && !isRequestingCode_ && !isEnablingRemoteSync_;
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

}  // namespace tw::desktop
