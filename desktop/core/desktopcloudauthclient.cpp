/*
 * Sends the relay's sign-in and pending-item requests and reports a decoded answer or a
 * DesktopError through a callback. The public calls build a path and body and go through send,
 * which resolves the address, sets the headers and limits, and sorts replies by status. A 2xx body
 * then passes through decodingInto to the decoder for that call. The sign-in calls return the
 * network reply so that the caller can abandon it; the pending calls return nothing.
 */
#include "desktop/core/desktopcloudauthclient.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include "desktop/core/servicestatus.hpp"

namespace tw::desktop {

namespace {

QByteArray jsonObject(std::initializer_list<std::pair<QString, QString>> members) {
  QJsonObject object;
  // QJsonObject does the escaping, so quotes or backslashes in an e-mail or code cannot break the
  // body. A repeated key would keep its last value.
  for (const auto& [k, v] : members) object.insert(k, v);
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Expects an error object holding both code and message. If either is absent the decoding fails,
// and send reports the HTTP status instead.
DesktopResult<DesktopCloudErrorEnvelope> decodeErrorEnvelope(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto r, JsonReader::parse(body));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto detail, r.requiredObject(QStringLiteral("error")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto code, detail.requiredString(QStringLiteral("code")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto message, detail.requiredString(QStringLiteral("message")));
  return DesktopCloudErrorEnvelope{{code, message}};
}

DesktopResult<DesktopCloudRequestCodeResponse> decodeRequestCode(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto r, JsonReader::parse(body));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto status, r.requiredString(QStringLiteral("status")));
  // The relay may leave dev_code out; the answer still decodes, with no development code in it.
  TW_DESKTOP_ASSIGN_OR_RETURN(auto devCode, r.optionalString(QStringLiteral("dev_code")));
  return DesktopCloudRequestCodeResponse{status, devCode};
}

DesktopResult<DesktopCloudVerifyCodeResponse> decodeVerifyCode(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto r, JsonReader::parse(body));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto token, r.requiredString(QStringLiteral("token")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto userID, r.requiredString(QStringLiteral("user_id")));
  return DesktopCloudVerifyCodeResponse{token, userID};
}

DesktopResult<DesktopCloudPendingSummaryResponse> decodePendingSummary(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto r, JsonReader::parse(body));
  // Only the pending count must be there. The other two stay unset when absent, so a caller can
  // tell an unreported count from zero.
  TW_DESKTOP_ASSIGN_OR_RETURN(auto pending, r.requiredInteger(QStringLiteral("pending_count")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto receivable, r.optionalInteger(QStringLiteral("receivable_count")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto stale, r.optionalInteger(QStringLiteral("stale_count")));
  return DesktopCloudPendingSummaryResponse{pending, receivable, stale};
}

DesktopResult<DesktopCloudAbandonPendingResponse> decodeAbandonPending(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto r, JsonReader::parse(body));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto count, r.requiredInteger(QStringLiteral("abandoned_count")));
  return DesktopCloudAbandonPendingResponse{count};
}

// Joins a decoder to the caller's callback, giving send the raw-body callback it expects. An error
// from send goes on unchanged and the decoder does not run. T is deduced from both parameters, so
// done must already be a std::function; a bare lambda would not compile here.
template <class T>
std::function<void(DesktopResult<QByteArray>)> decodingInto(DesktopResult<T> (*decode)(const QByteArray&),
                                                            std::function<void(DesktopResult<T>)> done) {
  return [decode, done = std::move(done)](DesktopResult<QByteArray> body) {
    if (!body) return done(std::unexpected(body.error()));
    done(decode(*body));
  };
}

}  // namespace

// The access manager is a child of the client and is destroyed with it.
DesktopCloudAuthClient::DesktopCloudAuthClient(QObject* parent)
    : QObject(parent), session_(new QNetworkAccessManager(this)) {}

std::optional<QUrl> DesktopCloudAuthClient::resolve(const QUrl& baseURL, const QString& path) {
  // Strict mode rejects a path with characters a URL may not hold instead of repairing it, so a
  // computer ID containing them ends as an invalid address.
  const QUrl relative(path, QUrl::StrictMode);
  if (!baseURL.isValid() || !relative.isValid()) return std::nullopt;
  // The paths used here start with a slash, so they replace the base's own path: a base path of
  // /relay with /api/v1/x gives /api/v1/x.
  const QUrl url = baseURL.resolved(relative);
  // A base without a scheme is parsed as a mere path and leaves the result relative; one without a
  // host, such as a file URL, fails the last test.
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  return url;
}

QPointer<QNetworkReply> DesktopCloudAuthClient::send(const QUrl& baseURL, const QString& path, const QByteArray& method,
                                                     const std::optional<QString>& token,
                                                     std::optional<QByteArray> body, int timeoutMs,
                                                     std::function<void(DesktopResult<QByteArray>)> done) {
  const auto url = resolve(baseURL, path);
  if (!url) {
    // Here done runs before send returns, and the result is null. A caller that stores the
    // returned pointer must expect its callback to have finished already.
    done(std::unexpected(DesktopError::cloudInvalidURL()));
    return nullptr;
  }
  HttpCall call{.method = method, .request = QNetworkRequest(*url), .body = std::move(body)};
  call.request.setRawHeader("Content-Type", "application/json");
  // The sign-in calls pass no token, since they are made to obtain one, and so carry no
  // Authorization header.
  if (token) call.request.setRawHeader("Authorization", (QStringLiteral("Bearer ") + *token).toUtf8());
  call.timeoutMs = timeoutMs;
  call.maxBody = kMaxReplyBytes;
  call.tooLarge = DesktopError::cloudInvalidResponse();
  return sendHttp(*session_, this, std::move(call), [done = std::move(done)](DesktopResult<HttpReply> reply) {
    // No HTTP reply was obtained, so there is no status to look at and the transport's error goes
    // on as it is.
    if (!reply) return done(std::unexpected(reply.error()));
    if (reply->status >= 200 && reply->status <= 299) return done(reply->body);
    // The relay's own message is preferred to a bare number. A 403 with a readable error object
    // reports its message, while a 502 with an HTML page reports the status 502.
    if (auto envelope = decodeErrorEnvelope(reply->body)) {
      return done(std::unexpected(DesktopError::cloudServer(envelope->error.message)));
    }
    done(std::unexpected(DesktopError::cloudUnexpectedStatusCode(reply->status)));
  });
}

QPointer<QNetworkReply> DesktopCloudAuthClient::requestCode(
    const QUrl& baseURL, const QString& email, std::function<void(DesktopResult<DesktopCloudRequestCodeResponse>)> done) {
  return send(baseURL, QStringLiteral("/api/v1/auth/request-code"), "POST", std::nullopt,
              jsonObject({{QStringLiteral("email"), email}}), kSignInTimeoutMs,
              decodingInto(&decodeRequestCode, std::move(done)));
}

// The e-mail goes along with the code, so it must be the address the code was requested for.
QPointer<QNetworkReply> DesktopCloudAuthClient::verifyCode(
    const QUrl& baseURL, const QString& email, const QString& code,
    std::function<void(DesktopResult<DesktopCloudVerifyCodeResponse>)> done) {
  return send(baseURL, QStringLiteral("/api/v1/auth/verify-code"), "POST", std::nullopt,
              jsonObject({{QStringLiteral("email"), email}, {QStringLiteral("code"), code}}), kSignInTimeoutMs,
              decodingInto(&decodeVerifyCode, std::move(done)));
}

void DesktopCloudAuthClient::fetchPendingSummary(
    const QUrl& baseURL, const QString& token, const QString& computerID,
    std::function<void(DesktopResult<DesktopCloudPendingSummaryResponse>)> done) {
  // The returned reply pointer is dropped, so the caller cannot abandon this call; it ends with an
  // answer, an error or the timeout.
  send(baseURL, QStringLiteral("/api/v1/computers/") + computerID + QStringLiteral("/pending-summary"), "GET", token,
       std::nullopt, kTimeoutMs, decodingInto(&decodePendingSummary, std::move(done)));
}

void DesktopCloudAuthClient::abandonPending(
    const QUrl& baseURL, const QString& token, const QString& computerID,
    std::function<void(DesktopResult<DesktopCloudAbandonPendingResponse>)> done) {
  // The request has no parameters beyond its path, but as a JSON POST it sends an empty object
  // rather than no body.
  send(baseURL, QStringLiteral("/api/v1/computers/") + computerID + QStringLiteral("/abandon-pending"), "POST", token,
       QByteArray("{}"), kTimeoutMs, decodingInto(&decodeAbandonPending, std::move(done)));
}

}  // namespace tw::desktop
