/*
 * Joins the engine session and the cloud account into the state one window shows, and turns the
 * user's actions into calls on those two. Their changes come back as signals that are republished
 * here, with derivedChanged telling readers to evaluate the derived values again. A successful
 * status read also updates the target folder, the computer ID and the saved settings. Actions and
 * status reads share one message line, and a flag beside it records which of them wrote the text,
 * so that polling cannot overwrite or clear an action's message.
 */
#include "desktop/core/servicedashboardviewmodel.hpp"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardsettings.hpp"

namespace tw::desktop {

using namespace settingkeys;

ServiceDashboardViewModel::ServiceDashboardViewModel(QObject* parent) : ServiceDashboardViewModel(Environment{}, parent) {}

ServiceDashboardViewModel::ServiceDashboardViewModel(Environment env, QObject* parent)
    : QObject(parent),
      directoryAccess_(env.directoryAccess),
      urlOpener_(env.urlOpener),
      fileManager_(env.fileManager) {
  if (env.settings != nullptr) {
    // A store passed in is borrowed: it has to outlive this object, and ownSettings_ stays null.
    defaults_ = env.settings;
  } else {
    ownSettings_ = std::make_unique<QSettings>();
    defaults_ = ownSettings_.get();
  }
  // Resolved once because two things depend on it: the engine's process and the app directory
  // searched for the administrator's relay address.
  const auto processOptions = env.processOptions.value_or(ServiceProcessController::defaultOptions());
  // The engine comes before the account because the account's constructor takes it. Both have this
  // object as parent, so QObject deletes them with it.
  engine_ = new EngineSession(processOptions, std::move(env.userService), *defaults_, this);
  cloud_ = new CloudAccount(
      CloudAccount::Setup{.defaultBaseURL = env.defaultCloudBaseURL.value_or(builtInCloudBaseURL()),
                          .pinnedBaseURL = administratorCloudBaseURL(processOptions.appDirectory),
                          .hostName = env.hostName.value_or(hostLocalizedName())},
      env.tokenStore ? std::move(env.tokenStore) : std::make_unique<KeychainTokenStore>(), *defaults_, engine_, this);
  recentFiles_ = new RecentFilesModel(this);
  // The engine's and the account's state is published as this object's,
  // each change with the derived values.
  using M = ServiceDashboardViewModel;
  // Relays a change in two steps: first the property's own signal, if one is given, then
  // derivedChanged. The sources have changed by then, so a slot that reads a getter here gets the
  // current value.
  const auto forward = [this](auto* from, auto signal, void (M::*published)()) {
    connect(from, signal, this, [this, published] {
      if (published) emit(this->*published)();
      emit derivedChanged();
    });
  };
  // No signal of its own to publish: isServiceRunning notifies through derivedChanged. The same
  // holds for credentialsChanged and isSignedIn below.
  forward(engine_, &EngineSession::runningChanged, nullptr);
  forward(engine_, &EngineSession::statusTextChanged, &M::statusTextChanged);
  forward(engine_, &EngineSession::adminURLTextChanged, &M::adminURLTextChanged);
  forward(cloud_, &CloudAccount::baseURLTextChanged, &M::cloudBaseURLTextChanged);
  forward(cloud_, &CloudAccount::emailChanged, &M::remoteEmailChanged);
  forward(cloud_, &CloudAccount::verificationCodeChanged, &M::verificationCodeChanged);
  forward(cloud_, &CloudAccount::devCodeChanged, &M::devCodeChanged);
  forward(cloud_, &CloudAccount::computerNameChanged, &M::cloudComputerNameChanged);
  forward(cloud_, &CloudAccount::computerIDChanged, &M::cloudComputerIDChanged);
  forward(cloud_, &CloudAccount::isRequestingCodeChanged, &M::isRequestingCodeChanged);
  forward(cloud_, &CloudAccount::isSigningInChanged, &M::isEnablingRemoteSyncChanged);
  forward(cloud_, &CloudAccount::credentialsChanged, nullptr);
  // Connected directly, without derivedChanged, because no derived value reads the notice.
  connect(cloud_, &CloudAccount::secureStoreNoticeChanged, this, &M::secureStoreNoticeChanged);
  connect(engine_, &EngineSession::statusChanged, this, &ServiceDashboardViewModel::takeStatus);
  connect(engine_, &EngineSession::statusReadSucceeded, this, &ServiceDashboardViewModel::takeStatusRead);
  connect(engine_, &EngineSession::statusReadFailed, this, &ServiceDashboardViewModel::takeStatusReadFailure);

  // Written straight to the field, without a signal: nothing can be connected to this object while
  // it is still being constructed.
  targetDir_ = readSetting(kTargetDir, QString());
}

ServiceDashboardViewModel::~ServiceDashboardViewModel() = default;

// ---- fields ----

template <class T>
void ServiceDashboardViewModel::assign(T& field, T value, void (ServiceDashboardViewModel::*changed)()) {
  // An equal value ends here without a signal, which also stops two-way bindings from echoing a
  // change back and forth.
  if (field == value) return;
  // Stored before either signal goes out, so that slots see the new value.
  field = std::move(value);
  emit(this->*changed)();
  emit derivedChanged();
}

void ServiceDashboardViewModel::setTargetDir(const QString& v) { assign(targetDir_, v, &ServiceDashboardViewModel::targetDirChanged); }
void ServiceDashboardViewModel::setCloudBaseURLText(const QString& v) { cloud_->setBaseURLText(v); }
void ServiceDashboardViewModel::setRemoteEmail(const QString& v) { cloud_->setEmail(v); }
void ServiceDashboardViewModel::setVerificationCode(const QString& v) { cloud_->setVerificationCode(v); }
void ServiceDashboardViewModel::setCloudComputerName(const QString& v) { cloud_->setComputerName(v); }
void ServiceDashboardViewModel::setLastError(const std::optional<QString>& v) {
  // Remembers whether the shown text came from a status read, before the flag is lowered for the
  // action that now owns the line.
  const bool sourceChanged = lastErrorFromStatusRead_;
  lastErrorFromStatusRead_ = false;
  if (lastError_ == v) {
    // The text is the same but its origin is not. If a failed read showed "X" and an action now
    // reports "X", lastErrorIsFromStatusRead turns from true to false, and listeners have to hear
    // of it although assign would stay silent.
    if (sourceChanged && v) emit lastErrorChanged();
    return;
  }
  assign(lastError_, v, &ServiceDashboardViewModel::lastErrorChanged);
}

void ServiceDashboardViewModel::setStatusReadError(const QString& v) {
  // An action's message on show wins and the read failure is dropped. An empty line, or the
  // message of an earlier failed read, is replaced.
  if (lastError_ && !lastErrorFromStatusRead_) return;
  // Raised before assign emits, so that a slot of lastErrorChanged that asks for the origin gets
  // the right answer.
  lastErrorFromStatusRead_ = true;
  assign(lastError_, std::optional<QString>(v), &ServiceDashboardViewModel::lastErrorChanged);
}

void ServiceDashboardViewModel::dismissMessage() { setLastError(std::nullopt); }
void ServiceDashboardViewModel::takeStatus() {
  emit serviceStatusChanged();
  emit derivedChanged();
  const auto& status = engine_->status();
  recentFiles_->setStatus(status);
  // The engine keeps receiving with the sign-in it saved, which this app
  // could not keep: the user is told why the card shows no sign-in.
  if (status && status->cloudReceiveEnabled && !isSignedIn() && cloud_->isTokenInMemoryOnly()) {
    cloud_->showSecureStoreNotice(engineKeepsCloudReceiveNotice());
  }
}

void ServiceDashboardViewModel::takeStatusReadFailure(const DesktopError& error) {
  setStatusReadError(failureMessage(FailedAction::statusRead, error));
}

void ServiceDashboardViewModel::takeStatusRead() {
  // Relies on the engine holding a status whenever it emits statusReadSucceeded; the optional is
  // not checked here.
  const ServiceStatus& status = *engine_->status();
  // The engine's folder wins: a different folder set in the window is replaced at the next
  // successful read, and the engine's is then saved for the next launch.
  setTargetDir(status.targetDir);
  cloud_->takeComputerID(status.cloudComputerID.value_or(QString()));
  writeSetting(kTargetDir, targetDir_);
  // Clears just the message of an earlier failed read. An action's message survives successful
  // polls.
  if (lastErrorIsFromStatusRead()) setLastError(std::nullopt);
}

// ---- settings ----

QString ServiceDashboardViewModel::readSetting(const QString& key, const QString& fallback) const {
  return readTextSetting(*defaults_, key, fallback);
}

void ServiceDashboardViewModel::writeSetting(const QString& key, const QString& value) { defaults_->setValue(key, value); }

// ---- derived values ----

bool ServiceDashboardViewModel::isServiceRunning() const { return engine_->isRunning(); }

bool ServiceDashboardViewModel::isSignedIn() const { return cloud_->isSignedIn(); }

bool ServiceDashboardViewModel::canStartService() const { return !targetDir_.isEmpty() && !isServiceRunning(); }

bool ServiceDashboardViewModel::canRequestCode() const {
  // canCancelRemoteRequest is true while a code request or a sign-in is in flight, so the two
  // cannot overlap.
  return isServiceRunning() && !isSignedIn() && !remoteEmail().isEmpty() && !canCancelRemoteRequest();
}

bool ServiceDashboardViewModel::canEnableRemoteSync() const {
  return isServiceRunning() && !isSignedIn() && !remoteEmail().isEmpty() && !verificationCode().isEmpty() &&
         !canCancelRemoteRequest();
}

bool ServiceDashboardViewModel::isCloudReceiveOn() const {
  const auto& status = engine_->status();
  return isSignedIn() || (status && status->cloudReceiveEnabled);
}

bool ServiceDashboardViewModel::canDisableRemoteSync() const {
  // Tests isCloudReceiveOn rather than isSignedIn, so that receiving can also be switched off when
  // the engine alone holds the sign-in.
  return isServiceRunning() && isCloudReceiveOn() && !canCancelRemoteRequest();
}

bool ServiceDashboardViewModel::canChangeCloudBaseURL() const {
  return !isCloudBaseURLPinned() && !isSignedIn() && !canCancelRemoteRequest();
}

QString ServiceDashboardViewModel::lanAddressText() const {
  const auto& status = engine_->status();
  if (!status || status->lanAddress.isEmpty()) return QStringLiteral("-");
  const QString& address = status->lanAddress;
  const auto base = engineBaseURL();
  // QUrl gives -1 when the address names no port; there is nothing to append then.
  if (!base || base->port() < 0) return address;
  const QString port = QString::number(base->port());
  const QHostAddress ip(address);
  // IPv6 needs brackets to keep its colons apart from the port's: with port 8080, fe80::1 becomes
  // [fe80::1]:8080.
  if (ip.protocol() == QAbstractSocket::IPv6Protocol) return u'[' + address + QStringLiteral("]:") + port;
  if (ip.protocol() == QAbstractSocket::IPv4Protocol || !address.contains(u':')) return address + u':' + port;
  return address;  // already carries a port
}

std::optional<QUrl> ServiceDashboardViewModel::adminPageURL() const {
  if (adminURLText().isEmpty()) return std::nullopt;
  const QUrl url(adminURLText(), QUrl::StrictMode);
  // Text without a scheme can still be a valid QUrl: "localhost" parses as a path, and
  // "localhost:8080" as a scheme without a host. Both are turned away here.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
  return url;
}

// ---- the engine's actions ----

void ServiceDashboardViewModel::onAppear(Done done) {
  // The read may finish after this object is gone. The guard skips polling then, while done still
  // runs, since finish is static.
  QPointer<ServiceDashboardViewModel> self(this);
  refreshStatus([self, done] {
    // Polling begins only if the engine holds a status after this first read.
    if (self && self->serviceStatus()) self->startStatusPolling();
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
  // setTargetDir changes just the field; the choice is saved here so that it lasts even if the
  // engine is not started.
  writeSetting(kTargetDir, targetDir_);
}

void ServiceDashboardViewModel::startService() {
  if (!canStartService()) return;
  // An engine already running as a user service is taken over instead of starting a second one.
  // Nothing is saved on this path.
  if (engine_->adoptUserServiceEngine()) return setLastError(std::nullopt);
  const auto cloud = isSignedIn() ? std::optional(cloud_->engineRequest()) : std::nullopt;
  // A failed start returns before the writes below, so the stored folder, relay address and
  // computer name stay as they were.
  if (const auto started = engine_->start(targetDir_, cloud); !started) return setLastError(started.error().description());
  writeSetting(kTargetDir, targetDir_);
  cloud_->saveBaseURL();
  writeSetting(kCloudComputerName, cloudComputerName());
  setLastError(std::nullopt);
}

void ServiceDashboardViewModel::stopService() { engine_->stop(); }

void ServiceDashboardViewModel::refreshStatus(Done done) { engine_->readStatus(std::move(done)); }

void ServiceDashboardViewModel::startStatusPolling() { engine_->startPolling(); }

void ServiceDashboardViewModel::resetPhoneBinding(Done done) {
  engine_->resetBinding(targetDir_, [this, done](DesktopResult<void> result) {
    // Success uses the message line too, for its notice. It counts as an action's message, so
    // later status reads leave it in place.
    setLastError(result ? bindingResetNotice() : failureMessage(FailedAction::bindingReset, result.error()));
    finish(done);
  });
}

void ServiceDashboardViewModel::startLibraryCheck(Done done) {
  const auto engine = engineBaseURL();
  if (!engine) {
    setLastError(QStringLiteral("服务未运行，无法校验资料库。"));
    // Without an engine address, done runs before this call returns, not later.
    return finish(done);
  }
  engine_->apiClient()->startLibraryCheck(*engine, [this, done](DesktopResult<void> result) {
    if (!result) {
      setLastError(QStringLiteral("资料库校验未能开始：") + result.error().description());
      return finish(done);
    }
    // done is handed on to the status read, so it runs after the read rather than as soon as the
    // engine accepts the request.
    refreshStatus(done);
  });
}

void ServiceDashboardViewModel::openOrExplain(const QUrl& url, const QString& failureMessage) {
  // Without an opener the request ends silently, just like a successful one. The parameter hides
  // the function failureMessage inside this body.
  if (urlOpener_ == nullptr || urlOpener_->open(url)) return;
  setLastError(failureMessage);
}

void ServiceDashboardViewModel::openTargetDirectory() {
  if (targetDir_.isEmpty()) return;
  openOrExplain(QUrl::fromLocalFile(targetDir_), openFailureMessage(OpenTarget::targetDirectory, targetDir_));
}

void ServiceDashboardViewModel::openLogDirectory() {
  if (!serviceStatus()) return;
  const QString& logDir = serviceStatus()->logDir;
  openOrExplain(QUrl::fromLocalFile(logDir), openFailureMessage(OpenTarget::logDirectory, logDir));
}

void ServiceDashboardViewModel::openAdminPage() {
  if (const auto url = adminPageURL()) {
    openOrExplain(*url, openFailureMessage(OpenTarget::adminPage, adminURLText()));
  }
}

void ServiceDashboardViewModel::openReceivedFile(const QString& file) {
  openOrExplain(QUrl::fromLocalFile(file), openFailureMessage(OpenTarget::receivedFile, file));
}

void ServiceDashboardViewModel::showReceivedFileInFolder(const QString& file) {
  const QString folder = QFileInfo(file).absolutePath();
  // Holds the folder by value because it may run after this method has returned.
  const auto openFolder = [this, folder] {
    openOrExplain(QUrl::fromLocalFile(folder), openFailureMessage(OpenTarget::receivedFileFolder, folder));
  };
  if (fileManager_ == nullptr) return openFolder();
  fileManager_->showItem(file, [self = QPointer(this), openFolder](bool shown) {
    // The answer may come after this object is destroyed, and openFolder uses this, so self is
    // tested before the fallback runs.
    if (!shown && self) openFolder();
  });
}

// ---- the cloud actions: the code request, the sign-in, the quiet give-up
// of waiting files, the switch-off with its sign-out, the relay address ----

void ServiceDashboardViewModel::requestVerificationCode(Done done) {
  if (!canRequestCode()) return finish(done);
  setLastError(std::nullopt);
  cloud_->requestCode([this, done](DesktopResult<void> result) {
    // A cancelled request is the user's own doing and leaves the message line empty, as it was
    // cleared above.
    if (!result && result.error().kind() != DesktopError::Kind::cancelled) {
      setLastError(failureMessage(FailedAction::codeRequest, result.error()));
    }
    finish(done);
  });
}

void ServiceDashboardViewModel::enableRemoteSync(Done done) {
  if (!canEnableRemoteSync()) return finish(done);
  setLastError(std::nullopt);
  cloud_->signIn(targetDir_, [this, done](DesktopResult<void> result) {
    if (!result && result.error().kind() != DesktopError::Kind::cancelled) {
      setLastError(failureMessage(FailedAction::remoteSyncSetup, result.error()));
    }
    finish(done);
  });
}

void ServiceDashboardViewModel::cancelRemoteRequest() {
  if (canCancelRemoteRequest()) cloud_->cancel();
}

void ServiceDashboardViewModel::abandonPendingQuietly(Done done) {
  QPointer<ServiceDashboardViewModel> self(this);
  auto proceed = [self, done] {
    if (!self) return finish(done);
    QString computerID = self->cloudComputerID();
    // The account's computer ID comes first and the one in the engine's status is the fallback.
    // With neither, an empty ID is passed on.
    if (computerID.isEmpty() && self->serviceStatus()) computerID = self->serviceStatus()->cloudComputerID.value_or(QString());
    self->cloud_->abandonPending(computerID, [done] { finish(done); });
  };
  // Reads the status first when there is none, since it may supply the computer ID. proceed copes
  // with a read that brought nothing.
  if (!serviceStatus()) return refreshStatus(proceed);
  proceed();
}

void ServiceDashboardViewModel::disableRemoteSync(Done done) {
  setLastError(std::nullopt);
  engine_->switchCloudReceiveOff([this, done](DesktopResult<void> result) {
    if (!result) {
      setLastError(failureMessage(FailedAction::remoteSyncDisable, result.error()));
      // The sign-in is kept when the engine could not be switched off, so that the app does not
      // look signed out while the engine may still be receiving.
      return finish(done);
    }
    cloud_->signOut();
    // Reads the status again because isCloudReceiveOn also looks at the engine's own flag, which
    // the sign-out here does not change.
    refreshStatus(done);
  });
}

DesktopResult<void> ServiceDashboardViewModel::changeCloudBaseURL(const QString& text) {
  // Refused while pinned, signed in or during a request, so the relay address cannot change under
  // a sign-in that belongs to it. The refusal goes back to the caller and leaves the message line
  // alone.
  if (!canChangeCloudBaseURL()) return std::unexpected(DesktopError::platform(relayAddressLockedMessage()));
  return cloud_->changeBaseURL(text);
}

}  // namespace tw::desktop
