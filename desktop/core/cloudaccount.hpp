// The cloud relay account of this computer: the relay's address, the
// sign-in (e-mail, code request, code check) and its token and user, the
// name and ID under which this computer receives, and switching cloud
// receiving on through the engine. Settings and the secure store keep what
// outlives a run.
//
// Entry conditions that depend on the engine are the dashboard's; the
// account's asynchronous actions report their outcome through done, where
// DesktopError::cancelled() means the user abandoned the call. Confined to
// the thread that created it.
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/core/cloudtokenkeeper.hpp"
#include "desktop/core/desktopcloudauthclient.hpp"
#include "desktop/core/enginesession.hpp"

namespace tw::desktop {

class CloudAccount : public QObject {
  Q_OBJECT
 public:
  using Outcome = std::function<void(DesktopResult<void>)>;

  struct Setup {
    // The address used when the user saved none.
    QString defaultBaseURL;
    // An administrator's address, which overrides any saved one.
    std::optional<QString> pinnedBaseURL;
    // This computer's name when the user saved none.
    QString hostName;
  };

  // settings and engine must outlive the account.
  CloudAccount(Setup setup, std::unique_ptr<SecureTokenStore> tokenStore, QSettings& settings, EngineSession* engine,
               QObject* parent = nullptr);

  const QString& baseURLText() const { return baseURLText_; }
  bool isBaseURLPinned() const { return baseURLPinned_; }
  DesktopResult<QUrl> baseURL() const;
  const QString& email() const { return email_; }
  const QString& verificationCode() const { return verificationCode_; }
  const QString& devCode() const { return devCode_; }
  const QString& computerName() const { return computerName_; }
  const QString& computerID() const { return computerID_; }
  const QString& token() const { return token_; }
  const QString& userID() const { return userID_; }
  bool isSignedIn() const { return !token_.isEmpty() && !userID_.isEmpty(); }
  bool isRequestingCode() const { return isRequestingCode_; }
  bool isSigningIn() const { return isSigningIn_; }
  // Told once per run when the sign-in cannot be kept beyond it.
  const std::optional<QString>& secureStoreNotice() const { return secureStoreNotice_; }
  bool isTokenInMemoryOnly() const { return tokens_->isInMemoryOnly(); }

  void setBaseURLText(const QString& value);
  void setEmail(const QString& value);
  void setVerificationCode(const QString& value);
  void setComputerName(const QString& value);
  // The computer ID the engine reported; an empty one is ignored.
  void takeComputerID(const QString& id);
  // Saves the relay address unless an administrator pinned it.
  void saveBaseURL();
  // The values the engine is started with when signed in.
  CloudReceiveRequest engineRequest() const;
  // Validates and saves a new relay address (surrounding white space
  // removed); the development code of the relay used before goes.
  DesktopResult<void> changeBaseURL(const QString& text);
  void showSecureStoreNotice(const QString& notice);

  // Asks the relay to send a code to the e-mail address.
  void requestCode(Outcome done);
  // Checks the code, keeps the sign-in and has the engine receive for
  // targetDir; on failure the sign-in before is restored.
  void signIn(const QString& targetDir, Outcome done);
  // Abandons the code request or the sign-in in flight.
  void cancel();
  // Tells the relay to drop what waits for this computer; quiet on failure.
  void abandonPending(const QString& computerID, std::function<void()> done);
  // Forgets the sign-in, the computer ID and the codes.
  void signOut();

 signals:
  void baseURLTextChanged();
  void emailChanged();
  void verificationCodeChanged();
  void devCodeChanged();
  void computerNameChanged();
  void computerIDChanged();
  void isRequestingCodeChanged();
  void isSigningInChanged();
  void secureStoreNoticeChanged();
  // The token or the user changed.
  void credentialsChanged();

 private:
  template <class T>
  void assign(T& field, T value, void (CloudAccount::*changed)());
  void setDevCode(const QString& value);
  void setComputerID(const QString& value);
  void setIsRequestingCode(bool value);
  void setIsSigningIn(bool value);
  void setCredentials(const QString& token, const QString& userID);
  // The token goes to the secure store; when it cannot take it the notice
  // is shown.
  void writeToken(const QString& token);
  void writeUserID(const QString& userID);
  void activate(const QString& targetDir, Outcome done);

  QSettings& settings_;
  EngineSession* engine_;
  std::unique_ptr<CloudTokenKeeper> tokens_;
  DesktopCloudAuthClient* client_;
  QString baseURLText_;
  bool baseURLPinned_ = false;
  QString email_;
  QString verificationCode_;
  QString devCode_;
  QString computerName_;
  QString computerID_;
  QString token_;
  QString userID_;
  bool isRequestingCode_ = false;
  bool isSigningIn_ = false;
  std::optional<QString> secureStoreNotice_;
  // The code request's, the code check's or the engine's activation call, while in flight.
  QPointer<QNetworkReply> call_;
};

}  // namespace tw::desktop
