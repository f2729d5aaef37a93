// The whole behaviour of the desktop app: the window shows these fields and
// calls these actions. It owns the engine process controller, the engine
// API client and the cloud account client, keeps the user's settings, polls
// the engine's status every 2 seconds while it runs, and runs the user's
// actions. Confined to the thread that created it (the main thread).
//
// Asynchronous actions return at once and run their optional done callback
// when they have finished (on every path, including an unmet entry
// condition).
//
// servicedashboardviewmodel.cpp holds the fields, the settings and the derived
// values; engineactions.cpp the engine's actions and the status polling
// (statuspollingtask.hpp); remotesync.cpp the cloud actions (relay address, code
// request, sign-in, switch-off).
#pragma once

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/core/desktopcloudauthclient.hpp"
#include "desktop/core/filemanager.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/recentfilesmodel.hpp"
#include "desktop/core/serviceapiclient.hpp"
#include "desktop/core/serviceprocesscontroller.hpp"
#include "desktop/core/servicestatus.hpp"
#include "desktop/core/cloudtokenkeeper.hpp"
#include "desktop/core/userservice.hpp"

namespace tw::desktop {

class StatusPollingTask;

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
  const QString& statusText() const { return statusText_; }
  const QString& adminURLText() const { return adminURLText_; }
  const QString& cloudBaseURLText() const { return cloudBaseURLText_; }
  const QString& remoteEmail() const { return remoteEmail_; }
  const QString& verificationCode() const { return verificationCode_; }
  const QString& devCode() const { return devCode_; }
  const QString& cloudComputerName() const { return cloudComputerName_; }
  const QString& cloudComputerID() const { return cloudComputerID_; }
  bool isRequestingCode() const { return isRequestingCode_; }
  bool isEnablingRemoteSync() const { return isEnablingRemoteSync_; }
  // The one message line. A failed status read's message clears when a later
  // read succeeds; every other message (a failed action, the binding-reset
  // notice) stays until the user acts again or dismisses it.
  const std::optional<QString>& lastError() const { return lastError_; }
  bool lastErrorIsFromStatusRead() const { return lastError_.has_value() && lastErrorFromStatusRead_; }
  const std::optional<ServiceStatus>& serviceStatus() const { return serviceStatus_; }
  const std::optional<QString>& secureStoreNotice() const { return secureStoreNotice_; }

  // Fields the window edits.
  void setTargetDir(const QString& value);
  void setCloudBaseURLText(const QString& value);
  void setRemoteEmail(const QString& value);
  void setVerificationCode(const QString& value);
  void setCloudComputerName(const QString& value);

  // Not published.
  const QString& cloudToken() const { return cloudToken_; }
  const QString& cloudUserID() const { return cloudUserID_; }
  ServiceProcessController* processController() const { return processController_; }
  ServiceAPIClient* apiClient() const { return apiClient_; }
  // The recent files of the engine's status; changes only when they do.
  RecentFilesModel* recentFiles() const { return recentFiles_; }
  bool isPolling() const { return statusTask_ != nullptr; }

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
  bool isCloudBaseURLPinned() const { return cloudBaseURLPinned_; }
  // Not pinned, not signed in, no code request or sign-in in flight.
  bool canChangeCloudBaseURL() const;
  // The LAN address with the port a phone connects to; "-" without a status.
  QString lanAddressText() const;
  std::optional<QUrl> engineBaseURL() const;
  DesktopResult<QUrl> cloudBaseURL() const;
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
  bool canCancelRemoteRequest() const { return isRequestingCode_ || isEnablingRemoteSync_; }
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
  friend class StatusPollingTask;

  template <class T>
  void assign(T& field, T value, void (ServiceDashboardViewModel::*changed)());
  static void finish(const Done& done) {
    if (done) done();
  }

  void setStatusText(const QString& value);
  void setAdminURLText(const QString& value);
  void setDevCode(const QString& value);
  void setCloudComputerID(const QString& value);
  void setIsRequestingCode(bool value);
  void setIsEnablingRemoteSync(bool value);
  // A message from an action (or none).
  void setLastError(const std::optional<QString>& value);
  // A failed status read's message: it never replaces an action's message.
  void setStatusReadError(const QString& value);
  // Writes the relay address unless an administrator pinned it.
  void saveCloudBaseURL();
  // Opens url; shows failureMessage with what could not be opened otherwise.
  void openOrExplain(const QUrl& url, const QString& failureMessage);
  void setServiceStatus(const std::optional<ServiceStatus>& value);
  void setCloudCredentials(const QString& token, const QString& userID);

  // Settings store access: a missing key reads as fallback.
  QString readSetting(const QString& key, const QString& fallback) const;
  void writeSetting(const QString& key, const QString& value);
  void removeSetting(const QString& key);
  // The token goes to the secure store; an empty value removes it. When the
  // store cannot take it, secureStoreNotice is shown once.
  void writeToken(const QString& token);
  void writeUserID(const QString& userID);
  void showSecureStoreNotice(const QString& notice);

  // The status read; its result is dropped when cancelled is set by then.
  void refreshStatusUnless(std::shared_ptr<bool> cancelled, QPointer<QNetworkReply>* inFlight, Done done);
  void activateCloudReceive(std::function<void(DesktopResult<void>)> done);
  void stopStatusPolling();

  QString targetDir_;
  QString statusText_;
  QString adminURLText_;
  QString cloudBaseURLText_;
  QString remoteEmail_;
  QString verificationCode_;
  QString devCode_;
  QString cloudComputerName_;
  QString cloudComputerID_;
  bool isRequestingCode_ = false;
  bool isEnablingRemoteSync_ = false;
  std::optional<QString> lastError_;
  bool lastErrorFromStatusRead_ = false;
  bool cloudBaseURLPinned_ = false;
  std::optional<ServiceStatus> serviceStatus_;
  std::optional<QString> secureStoreNotice_;
  QString cloudToken_;
  QString cloudUserID_;

  std::unique_ptr<QSettings> ownSettings_;
  QSettings* defaults_;
  std::unique_ptr<CloudTokenKeeper> tokens_;
  DirectoryAccess* directoryAccess_;
  UrlOpener* urlOpener_;
  FileManager* fileManager_;
  ServiceProcessController* processController_;
  ServiceAPIClient* apiClient_;
  DesktopCloudAuthClient* cloudAuthClient_;
  RecentFilesModel* recentFiles_;
  StatusPollingTask* statusTask_ = nullptr;
  // The code request's, the code check's or the engine's activation call, while in flight.
  QPointer<QNetworkReply> remoteCall_;
  std::shared_ptr<UserService> userService_;
};

}  // namespace tw::desktop
