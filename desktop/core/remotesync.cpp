// The view model's cloud actions: the relay address, the code request, the
// sign-in with the engine's activation, the quiet give-up of waiting files
// and the switch-off with its sign-out.
#include "desktop/core/servicedashboardviewmodel.hpp"

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardsettings.hpp"

namespace tw::desktop {

using namespace settingkeys;

namespace {

DesktopResult<QUrl> parseCloudBaseURL(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // A host typed without a scheme parses as a relative URL and is refused here, as are other
  // schemes and an empty host.
  if (text.isEmpty() || !url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    return std::unexpected(DesktopError::cloudInvalidURL());
  }
  return url;
}

}  // namespace

DesktopResult<QUrl> ServiceDashboardViewModel::cloudBaseURL() const { return parseCloudBaseURL(cloudBaseURLText_); }

void ServiceDashboardViewModel::requestVerificationCode(Done done) {
  // A request that is not allowed now still completes done, but changes no state.
  if (!canRequestCode()) return finish(done);
  setIsRequestingCode(true);
  setLastError(std::nullopt);
  auto fail = [this, done](const DesktopError& error) {
    // A cancelled request shows no error; the earlier one was already cleared above.
    if (error.kind() != DesktopError::Kind::cancelled) setLastError(failureMessage(FailedAction::codeRequest, error));
    setIsRequestingCode(false);
    finish(done);
  };
  const auto base = cloudBaseURL();
  // Even a failure found before sending goes through fail, which resets the busy flag.
  if (!base) return fail(base.error());
  // Kept so that cancelRemoteRequest can abort the call.
  remoteCall_ = cloudAuthClient_->requestCode(*base, remoteEmail_,
                                [this, done, fail](DesktopResult<DesktopCloudRequestCodeResponse> reply) {
                                  if (!reply) return fail(reply.error());
                                  // A reply without a code clears the one shown before.
                                  setDevCode(reply->devCode.value_or(QString()));
                                  // Email and address are stored only once the relay has accepted
                                  // the request, so a failed attempt leaves the saved ones alone.
                                  writeSetting(kRemoteEmail, remoteEmail_);
                                  saveCloudBaseURL();
                                  setIsRequestingCode(false);
                                  finish(done);
                                });
}

// Signs in, then activates receiving in the engine. The new credentials are set and saved between
// the two steps, because activateCloudReceive reads them from the members. A failure in either
// step restores the previous ones.
void ServiceDashboardViewModel::enableRemoteSync(Done done) {
  if (!canEnableRemoteSync()) return finish(done);
  setIsEnablingRemoteSync(true);
  setLastError(std::nullopt);
  // Copied before anything changes, since the members are overwritten as soon as the code is
  // verified.
  const QString previousToken = cloudToken_;
  const QString previousUserID = cloudUserID_;
  // Rolls back the token and user ID, both in memory and in storage. Email, relay address and
  // computer name stay as saved, and the verification code stays cleared if it had been accepted.
  auto fail = [this, done, previousToken, previousUserID](const DesktopError& error) {
    setCloudCredentials(previousToken, previousUserID);
    writeToken(previousToken);
    writeUserID(previousUserID);
    if (error.kind() != DesktopError::Kind::cancelled) setLastError(failureMessage(FailedAction::remoteSyncSetup, error));
    setIsEnablingRemoteSync(false);
    finish(done);
  };
  const auto base = cloudBaseURL();
  if (!base) return fail(base.error());
  remoteCall_ = cloudAuthClient_->verifyCode(
      *base, remoteEmail_, verificationCode_, [this, done, fail](DesktopResult<DesktopCloudVerifyCodeResponse> reply) {
        if (!reply) return fail(reply.error());
        setCloudCredentials(reply->token, reply->userID);
        setVerificationCode(QString());
        writeSetting(kRemoteEmail, remoteEmail_);
        saveCloudBaseURL();
        // Written from the members, so this has to follow setCloudCredentials.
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
  // The target folder, a running engine and a valid relay address are checked in this order. Each
  // failure calls done at once, before a request is sent.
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
  // Replaces the finished sign-in call, so a cancel during activation aborts this request and
  // leads to the rollback in enableRemoteSync.
  remoteCall_ = apiClient_->enableCloudReceive(*engine, request, [this, done](DesktopResult<CloudReceiveResponse> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    // A reply without a computer ID leaves the known one in place.
    if (reply->cloudComputerID && !reply->cloudComputerID->isEmpty()) {
      setCloudComputerID(*reply->cloudComputerID);
      writeSetting(kCloudComputerID, cloudComputerID_);
    }
    // Success is reported only after the status refresh has ended. The refresh passes no result
    // on, so its outcome does not affect the activation.
    refreshStatus([done] { done({}); });
  });
}

void ServiceDashboardViewModel::cancelRemoteRequest() {
  if (!canCancelRemoteRequest()) return;
  // The call ends at once with DesktopError::cancelled(), and its action with it.
  if (QNetworkReply* call = remoteCall_) call->abort();
}

void ServiceDashboardViewModel::abandonPendingQuietly(Done done) {
  // The status refresh may end after the view model is gone; the guard then completes done without
  // touching any member.
  QPointer<ServiceDashboardViewModel> self(this);
  auto proceed = [self, done] {
    if (!self) return finish(done);
    QString computerID = self->cloudComputerID_;
    // The saved ID comes first, the one from the engine's status is the substitute.
    if (computerID.isEmpty() && self->serviceStatus_) computerID = self->serviceStatus_->cloudComputerID.value_or(QString());
    if (!self->isSignedIn() || computerID.isEmpty()) return finish(done);
    const auto base = self->cloudBaseURL();
    if (!base) return finish(done);
    // The reply is ignored: success and failure both just complete done.
    self->cloudAuthClient_->abandonPending(*base, self->cloudToken_, computerID,
                                           [done](DesktopResult<DesktopCloudAbandonPendingResponse>) { finish(done); });
  };
  // Without a status yet, one is read first, as it may supply the computer ID. proceed runs
  // afterwards even if there is still none.
  if (!serviceStatus_) return refreshStatus(proceed);
  proceed();
}

void ServiceDashboardViewModel::disableRemoteSync(Done done) {
  setLastError(std::nullopt);
  auto apply = [this, done](DesktopResult<void> result) {
    // On failure the credentials stay, so the account is not forgotten here while the engine may
    // still be receiving.
    if (!result) {
      setLastError(failureMessage(FailedAction::remoteSyncDisable, result.error()));
      return finish(done);
    }
    setCloudCredentials(QString(), QString());
    setCloudComputerID(QString());
    setVerificationCode(QString());
    setDevCode(QString());
    tokens_->remove();
    removeSetting(kCloudUserID);
    removeSetting(kCloudComputerID);
    refreshStatus(done);
  };
  // A running engine is asked over HTTP and apply runs with its answer. Otherwise the process
  // controller does the work and returns the result directly, so apply runs before this method
  // returns.
  if (const auto engine = engineBaseURL()) return apiClient_->disableCloudReceive(*engine, apply);
  apply(processController_->runDisableCloudReceive());
}

void ServiceDashboardViewModel::saveCloudBaseURL() {
  // While cloudBaseURLPinned_ is true the address in use is not written, so the stored setting
  // keeps its earlier value.
  if (!cloudBaseURLPinned_) writeSetting(kCloudBaseURLText, cloudBaseURLText_);
}

DesktopResult<void> ServiceDashboardViewModel::changeCloudBaseURL(const QString& text) {
  if (!canChangeCloudBaseURL()) return std::unexpected(DesktopError::platform(relayAddressLockedMessage()));
  const QString address = text.trimmed();
  // Checked before any change, so an invalid address leaves the current one and the development
  // code untouched.
  if (const auto valid = parseCloudBaseURL(address); !valid) return std::unexpected(valid.error());
  setCloudBaseURLText(address);
  // A development code came from the relay used before.
  setDevCode(QString());
  saveCloudBaseURL();
  return {};
}


}  // namespace tw::desktop
