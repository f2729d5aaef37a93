/*
 * Keeps the cloud account: the relay's address, the credentials, this computer's name, and the
 * calls that use them. Signing in takes two steps: requestCode() asks the relay for a code, then
 * signIn() trades it for a token and goes through activate() to have the engine receive from the
 * cloud. Setters change only the fields and signal it; settings are mostly written when a step
 * succeeds, and the token goes through its own keeper. The running call of these steps is held in
 * call_, where cancel() finds it.
 */
#include "desktop/core/cloudaccount.hpp"

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardsettings.hpp"
#include "desktop/core/platform.hpp"

namespace tw::desktop {

using namespace settingkeys;

namespace {

DesktopResult<QUrl> parseBaseURL(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // A bare "localhost" is a valid relative URL to QUrl, so scheme and host are checked as well.
  if (text.isEmpty() || !url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    return std::unexpected(DesktopError::cloudInvalidURL());
  }
  return url;
}

}  // namespace

CloudAccount::CloudAccount(Setup setup, std::unique_ptr<SecureTokenStore> tokenStore, QSettings& settings,
                           EngineSession* engine, QObject* parent)
    : QObject(parent),
      settings_(settings),
      engine_(engine),
      tokens_(std::make_unique<CloudTokenKeeper>(std::move(tokenStore), settings)),
      client_(new DesktopCloudAuthClient(this)) {
  baseURLPinned_ = setup.pinnedBaseURL.has_value();
  // A pinned address wins over the saved one, and saveBaseURL() never writes while it is pinned,
  // so the saved one is back once the pin is gone.
  baseURLText_ = setup.pinnedBaseURL ? *setup.pinnedBaseURL : readTextSetting(settings, kCloudBaseURLText, setup.defaultBaseURL);
  email_ = readTextSetting(settings, kRemoteEmail, QString());
  token_ = tokens_->load();
  userID_ = readTextSetting(settings, kCloudUserID, QString());
  computerID_ = readTextSetting(settings, kCloudComputerID, QString());
  computerName_ = readTextSetting(settings, kCloudComputerName, setup.hostName);
}

template <class T>
void CloudAccount::assign(T& field, T value, void (CloudAccount::*changed)()) {
  // An equal value sends no signal, which stops a field and an input bound to each other from
  // looping. The value is stored before the signal, so listeners read the new one.
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
}

void CloudAccount::setBaseURLText(const QString& v) { assign(baseURLText_, v, &CloudAccount::baseURLTextChanged); }
void CloudAccount::setEmail(const QString& v) { assign(email_, v, &CloudAccount::emailChanged); }
void CloudAccount::setVerificationCode(const QString& v) {
  assign(verificationCode_, v, &CloudAccount::verificationCodeChanged);
}
void CloudAccount::setComputerName(const QString& v) { assign(computerName_, v, &CloudAccount::computerNameChanged); }
void CloudAccount::setDevCode(const QString& v) { assign(devCode_, v, &CloudAccount::devCodeChanged); }
void CloudAccount::setComputerID(const QString& v) { assign(computerID_, v, &CloudAccount::computerIDChanged); }
void CloudAccount::setIsRequestingCode(bool v) { assign(isRequestingCode_, v, &CloudAccount::isRequestingCodeChanged); }
void CloudAccount::setIsSigningIn(bool v) { assign(isSigningIn_, v, &CloudAccount::isSigningInChanged); }

void CloudAccount::takeComputerID(const QString& id) {
  // A reply without an id leaves the known one in place; signOut() clears it through
  // setComputerID().
  if (id.isEmpty()) return;
  setComputerID(id);
  settings_.setValue(kCloudComputerID, computerID_);
}

void CloudAccount::setCredentials(const QString& token, const QString& userID) {
  // Both fields are set before the single signal, so no listener sees a new token with the old
  // user.
  const bool changed = token != token_ || userID != userID_;
  token_ = token;
  userID_ = userID;
  if (changed) emit credentialsChanged();
}

void CloudAccount::writeToken(const QString& token) {
  // A failed write is not returned as an error: signing in goes on and the user gets a notice.
  if (tokens_->write(token)) return;
  // The token stays in token_ for this run.
  showSecureStoreNotice(secureStoreUnavailableNotice());
}

void CloudAccount::showSecureStoreNotice(const QString& notice) {
  // Told once per run.
  if (secureStoreNotice_) return;
  secureStoreNotice_ = notice;
  emit secureStoreNoticeChanged();
}

void CloudAccount::writeUserID(const QString& userID) {
  if (userID.isEmpty()) {
    settings_.remove(kCloudUserID);
  } else {
    settings_.setValue(kCloudUserID, userID);
  }
}

DesktopResult<QUrl> CloudAccount::baseURL() const { return parseBaseURL(baseURLText_); }

void CloudAccount::saveBaseURL() {
  if (!baseURLPinned_) settings_.setValue(kCloudBaseURLText, baseURLText_);
}

CloudReceiveRequest CloudAccount::engineRequest() const {
  return CloudReceiveRequest{
      .cloudBaseURL = baseURLText_, .cloudToken = token_, .cloudUserID = userID_, .cloudComputerName = computerName_};
}

DesktopResult<void> CloudAccount::changeBaseURL(const QString& text) {
  const QString address = text.trimmed();
  // Returns the parse error before anything is changed, so a bad address leaves the current one in
  // use.
  TW_DESKTOP_ASSIGN_OR_RETURN(const QUrl valid, parseBaseURL(address));
  (void)valid;
  setBaseURLText(address);
  // A development code came from the relay used before.
  setDevCode(QString());
  saveBaseURL();
  return {};
}

void CloudAccount::requestCode(Outcome done) {
  setIsRequestingCode(true);
  auto fail = [this, done](const DesktopError& error) {
    // The flag is cleared before done runs, so done may start the next request.
    setIsRequestingCode(false);
    done(std::unexpected(error));
  };
  const auto base = baseURL();
  if (!base) return fail(base.error());
  call_ = client_->requestCode(*base, email_, [this, done, fail](DesktopResult<DesktopCloudRequestCodeResponse> reply) {
    if (!reply) return fail(reply.error());
    // A reply without a code clears the one shown from an earlier request.
    setDevCode(reply->devCode.value_or(QString()));
    settings_.setValue(kRemoteEmail, email_);
    saveBaseURL();
    setIsRequestingCode(false);
    done({});
  });
}

void CloudAccount::signIn(const QString& targetDir, Outcome done) {
  setIsSigningIn(true);
  // Kept for fail, which can run after the new credentials are already in the fields and in both
  // stores. It puts the old ones back in all three places; the saved email, address and computer
  // name stay as they are.
  const QString previousToken = token_;
  const QString previousUserID = userID_;
  auto fail = [this, done, previousToken, previousUserID](const DesktopError& error) {
    setCredentials(previousToken, previousUserID);
    writeToken(previousToken);
    writeUserID(previousUserID);
    setIsSigningIn(false);
    done(std::unexpected(error));
  };
  const auto base = baseURL();
  if (!base) return fail(base.error());
  call_ = client_->verifyCode(
      *base, email_, verificationCode_,
      [this, targetDir, done, fail](DesktopResult<DesktopCloudVerifyCodeResponse> reply) {
        if (!reply) return fail(reply.error());
        // Must come before activate(), which takes token and user from the fields and not as
        // arguments.
        setCredentials(reply->token, reply->userID);
        setVerificationCode(QString());
        settings_.setValue(kRemoteEmail, email_);
        saveBaseURL();
        writeToken(token_);
        writeUserID(userID_);
        settings_.setValue(kCloudComputerName, computerName_);
        activate(targetDir, [this, done, fail](DesktopResult<void> activated) {
          if (!activated) return fail(activated.error());
          setIsSigningIn(false);
          done({});
        });
      });
}

void CloudAccount::activate(const QString& targetDir, Outcome done) {
  // These three checks report through done before activate() returns; later results come with the
  // engine's reply.
  if (targetDir.isEmpty()) return done(std::unexpected(DesktopError::targetDirectoryRequired()));
  const auto engine = engine_->engineBaseURL();
  if (!engine) return done(std::unexpected(DesktopError::receiverNotActive(QStringLiteral("主服务未运行"))));
  const auto base = baseURL();
  if (!base) return done(std::unexpected(base.error()));
  // Unlike engineRequest(), this sends the address parsed and fully encoded instead of as typed,
  // and sets enabled.
  const CloudReceiveRequest request{.enabled = true,
                                    .cloudBaseURL = base->toString(QUrl::FullyEncoded),
                                    .cloudToken = token_,
                                    .cloudUserID = userID_,
                                    .cloudComputerName = computerName_};
  call_ = engine_->apiClient()->enableCloudReceive(*engine, request, [this, done](DesktopResult<CloudReceiveResponse> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    takeComputerID(reply->cloudComputerID.value_or(QString()));
    // done waits for a fresh status, so its caller finds the state after the change. Its success
    // speaks for the enable call, not for this read.
    engine_->readStatus([done] { done({}); });
  });
}

void CloudAccount::cancel() {
  // The call ends at once with DesktopError::cancelled(), and its action with it.
  if (QNetworkReply* call = call_) call->abort();
}

void CloudAccount::abandonPending(const QString& computerID, std::function<void()> done) {
  const auto base = baseURL();
  // With nothing to abandon, done still runs. It carries no result, so it tells that the attempt
  // is over and not that it worked. The token is read here, so call this before signOut(). The
  // call is not kept in call_, and cancel() does not reach it.
  if (!isSignedIn() || computerID.isEmpty() || !base) return done();
  client_->abandonPending(*base, token_, computerID,
                          [done](DesktopResult<DesktopCloudAbandonPendingResponse>) { done(); });
}

// Clears this computer's copy without calling the relay or the engine. Address, email and computer
// name are kept for the next sign-in.
void CloudAccount::signOut() {
  setCredentials(QString(), QString());
  setComputerID(QString());
  setVerificationCode(QString());
  setDevCode(QString());
  tokens_->remove();
  settings_.remove(kCloudUserID);
  settings_.remove(kCloudComputerID);
}

}  // namespace tw::desktop
