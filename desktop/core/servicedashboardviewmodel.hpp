// The dashboard's state: what the window shows and the actions it calls.
// It is built over the engine session (the process, the loopback API, the
// status polling) and the cloud account (the relay, the sign-in), keeps the
// target folder, the one message line and the values derived from all of
// them, and runs the user's actions. Confined to the thread that created it
// (the main thread).
//
// Asynchronous actions return at once and run their optional done callback
// when they have finished (on every path, including an unmet entry
// condition).
#pragma once

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/core/cloudaccount.hpp"
#include "desktop/core/enginesession.hpp"
#include "desktop/core/filemanager.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/recentfilesmodel.hpp"
#include "desktop/core/serviceprocesscontroller.hpp"
#include "desktop/core/servicestatus.hpp"
#include "desktop/core/userservice.hpp"

namespace tw::desktop {

class ServiceDashboardViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString targetDir READ targetDir WRITE setTargetDir NOTIFY targetDirChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(QString adminURLText READ adminURLText NOTIFY adminURLTextChanged)
  Q_PROPERTY(QString cloudBaseURLText READ cloudBaseURLText WRITE setCloudBaseURLText NOTIFY cloudBaseURLTextChanged)
  Q_PROPERTY(QString remoteEmail READ remoteEmail WRITE setRemoteEmail NOTIFY remoteEmailChanged)
  Q_PROPERTY(QString verificationCode READ verificationCode WRITE setVerificationCode NOTIFY verificationCodeChanged)
  Q_PROPERTY(QString devCode READ devCode NOTIFY devCodeChanged)
  Q_PROPERTY(QString cloudComputerName READ cloudComputerName WRITE setCloudComputerName NOTIFY cloudComputerNameChanged)
  Q_PROPERTY(QString cloudComputerID READ cloudComputerID NOTIFY cloudComputerIDChanged)
  Q_PROPERTY(bool isRequestingCode READ isRequestingCode NOTIFY isRequestingCodeChanged)
  Q_PROPERTY(bool isEnablingRemoteSync READ isEnablingRemoteSync NOTIFY isEnablingRemoteSyncChanged)
  Q_PROPERTY(std::optional<QString> lastError READ lastError NOTIFY lastErrorChanged)
  Q_PROPERTY(std::optional<tw::desktop::ServiceStatus> serviceStatus READ serviceStatus NOTIFY serviceStatusChanged)
  Q_PROPERTY(std::optional<QString> secureStoreNotice READ secureStoreNotice NOTIFY secureStoreNoticeChanged)
  Q_PROPERTY(bool isServiceRunning READ isServiceRunning NOTIFY derivedChanged)
  Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY derivedChanged)
  Q_PROPERTY(bool canStartService READ canStartService NOTIFY derivedChanged)
  Q_PROPERTY(bool canRequestCode READ canRequestCode NOTIFY derivedChanged)
  Q_PROPERTY(bool canEnableRemoteSync READ canEnableRemoteSync NOTIFY derivedChanged)
  Q_PROPERTY(bool canDisableRemoteSync READ canDisableRemoteSync NOTIFY derivedChanged)
  Q_PROPERTY(bool canChangeCloudBaseURL READ canChangeCloudBaseURL NOTIFY derivedChanged)

 public:
  using Done = std::function<void()>;

  // What the view model is built on. Every member left empty gets this
  // build's standard one.
  struct Environment {
    // The user settings store; the application's standard one when null.
    QSettings* settings = nullptr;
    // The secure credential store; the Secret Service when null.
    std::unique_ptr<SecureTokenStore> tokenStore;
    DirectoryAccess* directoryAccess = nullptr;
    UrlOpener* urlOpener = nullptr;
    // Shows a file selected; without one, its folder is opened instead.
    FileManager* fileManager = nullptr;
    // The address used when the user saved none; the build's own when absent.
    // A pipwren.ini in processOptions' app directory overrides both.
    std::optional<QString> defaultCloudBaseURL;
    std::optional<QString> hostName;
    std::optional<ServiceProcessController::Options> processOptions;
    // The engine as a systemd user service; the real one when null.
    std::shared_ptr<UserService> userService;
  };

  explicit ServiceDashboardViewModel(QObject* parent = nullptr);
  ServiceDashboardViewModel(Environment environment, QObject* parent = nullptr);
  ~ServiceDashboardViewModel() override;

  // Published fields.
  const QString& targetDir() const { return targetDir_; }
  const QString& statusText() const { return engine_->statusText(); }
  const QString& adminURLText() const { return engine_->adminURLText(); }
  const QString& cloudBaseURLText() const { return cloud_->baseURLText(); }
  const QString& remoteEmail() const { return cloud_->email(); }
  const QString& verificationCode() const { return cloud_->verificationCode(); }
  const QString& devCode() const { return cloud_->devCode(); }
  const QString& cloudComputerName() const { return cloud_->computerName(); }
  const QString& cloudComputerID() const { return cloud_->computerID(); }
  bool isRequestingCode() const { return cloud_->isRequestingCode(); }
  bool isEnablingRemoteSync() const { return cloud_->isSigningIn(); }
  // The one message line. A failed status read's message clears when a later
  // read succeeds; every other message (a failed action, the binding-reset
  // notice) stays until the user acts again or dismisses it.
  const std::optional<QString>& lastError() const { return lastError_; }
  bool lastErrorIsFromStatusRead() const { return lastError_.has_value() && lastErrorFromStatusRead_; }
  const std::optional<ServiceStatus>& serviceStatus() const { return engine_->status(); }
  const std::optional<QString>& secureStoreNotice() const { return cloud_->secureStoreNotice(); }

  // Fields the window edits.
  void setTargetDir(const QString& value);
  void setCloudBaseURLText(const QString& value);
  void setRemoteEmail(const QString& value);
  void setVerificationCode(const QString& value);
  void setCloudComputerName(const QString& value);

  // Not published.
  const QString& cloudToken() const { return cloud_->token(); }
  const QString& cloudUserID() const { return cloud_->userID(); }
  EngineSession* engine() const { return engine_; }
  CloudAccount* cloud() const { return cloud_; }
  ServiceProcessController* processController() const { return engine_->process(); }
  // The recent files of the engine's status; changes only when they do.
  RecentFilesModel* recentFiles() const { return recentFiles_; }
  bool isPolling() const { return engine_->isPolling(); }

  // Derived values.
  bool isServiceRunning() const;
  bool isSignedIn() const;
  bool canStartService() const;
  bool canRequestCode() const;
  bool canEnableRemoteSync() const;
  // Signed in here, or the engine says it receives from the cloud (with a
  // sign-in it saved that this app could not keep).
  bool isCloudReceiveOn() const;
  bool canDisableRemoteSync() const;
  // The relay address came from an administrator's pipwren.ini.
  bool isCloudBaseURLPinned() const { return cloud_->isBaseURLPinned(); }
  // Not pinned, not signed in, no code request or sign-in in flight.
  bool canChangeCloudBaseURL() const;
  // The LAN address with the port a phone connects to; "-" without a status.
  QString lanAddressText() const;
  std::optional<QUrl> engineBaseURL() const { return engine_->engineBaseURL(); }
  DesktopResult<QUrl> cloudBaseURL() const { return cloud_->baseURL(); }
  // adminURLText as an address with a scheme and a host; absent otherwise.
  std::optional<QUrl> adminPageURL() const;

  // Actions.
  void onAppear(Done done = {});
  void chooseTargetDirectory();
  void startService();
  void stopService();
  void refreshStatus(Done done = {});
  void startStatusPolling();
  void requestVerificationCode(Done done = {});
  void enableRemoteSync(Done done = {});
  void abandonPendingQuietly(Done done = {});
  void disableRemoteSync(Done done = {});
  // Abandons the code request or the sign-in in flight; it ends without a
  // message, the sign-in as if it had not been tried.
  void cancelRemoteRequest();
  bool canCancelRemoteRequest() const { return isRequestingCode() || isEnablingRemoteSync(); }
  void resetPhoneBinding(Done done = {});
  // Asks the running engine to check the library now; its progress and
  // result arrive with the status.
  void startLibraryCheck(Done done = {});
  void openTargetDirectory();
  void openLogDirectory();
  void openAdminPage();
  // A received file (a path storedFileOf gave): opened with its default
  // application, or shown selected in the file manager, else its folder.
  void openReceivedFile(const QString& file);
  void showReceivedFileInFolder(const QString& file);
  // Validates and saves a new relay address (surrounding white space removed).
  DesktopResult<void> changeCloudBaseURL(const QString& text);
  // Clears the message line.
  void dismissMessage();

 signals:
  void targetDirChanged();
  void statusTextChanged();
  void adminURLTextChanged();
  void cloudBaseURLTextChanged();
  void remoteEmailChanged();
  void verificationCodeChanged();
  void devCodeChanged();
  void cloudComputerNameChanged();
  void cloudComputerIDChanged();
  void isRequestingCodeChanged();
  void isEnablingRemoteSyncChanged();
  void lastErrorChanged();
  void serviceStatusChanged();
  void secureStoreNoticeChanged();
  // Any input of the derived values changed.
  void derivedChanged();

 private:
  template <class T>
  void assign(T& field, T value, void (ServiceDashboardViewModel::*changed)());
  static void finish(const Done& done) {
    if (done) done();
  }

  // A message from an action (or none).
  void setLastError(const std::optional<QString>& value);
  // A failed status read's message: it never replaces an action's message.
  void setStatusReadError(const QString& value);
  // Opens url; shows failureMessage with what could not be opened otherwise.
  void openOrExplain(const QUrl& url, const QString& failureMessage);
  // The engine's status changed: the recent files and the notice follow it.
  void takeStatus();
  // What a status read means beyond the engine's own state: the folder, the
  // cloud computer and the message line.
  void takeStatusRead();
  void takeStatusReadFailure(const DesktopError& error);

  // Settings store access: a missing key reads as fallback.
  QString readSetting(const QString& key, const QString& fallback) const;
  void writeSetting(const QString& key, const QString& value);

  QString targetDir_;
  std::optional<QString> lastError_;
  bool lastErrorFromStatusRead_ = false;

  std::unique_ptr<QSettings> ownSettings_;
  QSettings* defaults_;
  DirectoryAccess* directoryAccess_;
  UrlOpener* urlOpener_;
  FileManager* fileManager_;
  EngineSession* engine_;
  CloudAccount* cloud_;
  RecentFilesModel* recentFiles_;
};

}  // namespace tw::desktop
