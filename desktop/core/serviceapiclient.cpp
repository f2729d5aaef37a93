/*
 * Speaks the engine's HTTP interface. Each method builds an HttpCall on an address from endpoint,
 * gives it a time-out and a size limit, and sends it through sendHttp with the client as context,
 * so no callback runs once the client is destroyed. Transport failures are passed on unchanged,
 * while a status the route should not give becomes serviceInvalidResponse(). The two reads share
 * readState, and the two cloud-receive calls share jsonPost.
 */
#include "desktop/core/serviceapiclient.hpp"

#include <QNetworkProxy>

namespace tw::desktop {

namespace {

QNetworkRequest engineRequest(const QUrl& url) {
  QNetworkRequest request(url);
  // A redirect is an answer of its own (the reset answers 303); following it
  // would make a second request the call never meant.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  return request;
}

HttpCall jsonPost(const QUrl& url, QByteArray body) {
  HttpCall call{.method = "POST", .request = engineRequest(url), .body = std::move(body)};
  call.request.setRawHeader("Content-Type", "application/json");
  call.timeoutMs = ServiceAPIClient::kControlTimeoutMs;
  // tooLarge keeps its default, so an oversized reply is reported as an invalid response.
  call.maxBody = ServiceAPIClient::kMaxReplyBytes;
  return call;
}

// A read of one of the engine's state routes: 200 and a body that decodes.
// Bounded by the status time-out, so that a read ends before the next poll.
template <class T>
QPointer<QNetworkReply> readState(QNetworkAccessManager& session, QObject* context, const QUrl& url,
                                  DesktopResult<T> (*decode)(const QByteArray&),
                                  std::function<void(DesktopResult<T>)> done) {
  // T is deduced from both the decoder and the callback, so a pair that does not match fails to
  // compile.
  HttpCall call{.method = "GET", .request = engineRequest(url)};
  call.timeoutMs = ServiceAPIClient::kStatusTimeoutMs;
  call.maxBody = ServiceAPIClient::kMaxReplyBytes;
  return sendHttp(session, context, std::move(call), [decode, done = std::move(done)](DesktopResult<HttpReply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    // sendHttp delivers any HTTP status as a success, so the status has to be tested before the
    // body is decoded.
    if (reply->status != 200) return done(std::unexpected(DesktopError::serviceInvalidResponse()));
    done(decode(reply->body));
  });
}

}  // namespace

// The network manager is a child of the client and is deleted with it.
ServiceAPIClient::ServiceAPIClient(QObject* parent) : QObject(parent), session_(new QNetworkAccessManager(this)) {
  // The engine is on this computer: never reach it through a proxy.
  session_->setProxy(QNetworkProxy::NoProxy);
}

// Appends route to the base path. Trailing slashes are removed first: "/engine/" and
// "/api/v1/status" give "/engine/api/v1/status", not a double slash. route must begin with a
// slash, since nothing here adds one.
QUrl ServiceAPIClient::endpoint(const QUrl& baseURL, const QString& route) {
  QUrl url = baseURL;
  QString path = url.path();
  while (path.endsWith(u'/')) path.chop(1);
  url.setPath(path + route);
  return url;
}

// The returned reply lets the caller abort the read, which then ends with
// DesktopError::cancelled().
QPointer<QNetworkReply> ServiceAPIClient::fetchStatus(const QUrl& baseURL,
                                                      std::function<void(DesktopResult<ServiceStatus>)> done) {
  return readState(*session_, this, endpoint(baseURL, QStringLiteral("/api/v1/status")), &decodeServiceStatus,
                   std::move(done));
}

QPointer<QNetworkReply> ServiceAPIClient::fetchTransfers(
    const QUrl& baseURL, std::function<void(DesktopResult<QList<EngineTransfer>>)> done) {
  return readState(*session_, this, endpoint(baseURL, QStringLiteral("/api/v1/transfers")), &decodeTransfers,
                   std::move(done));
}

void ServiceAPIClient::resetBinding(const QUrl& baseURL, std::function<void(DesktopResult<void>)> done) {
  HttpCall call{.method = "POST", .request = engineRequest(endpoint(baseURL, QStringLiteral("/admin/reset-binding")))};
  call.timeoutMs = kControlTimeoutMs;
  call.maxBody = kMaxReplyBytes;
  // The reply is not handed to the caller, so this request cannot be cancelled from outside; it
  // ends with an answer, a failure or the control time-out.
  sendHttp(*session_, this, std::move(call), [done = std::move(done)](DesktopResult<HttpReply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    // The range reaches 399 because the engine's 303 arrives here unfollowed and means success. A
    // 404 or 500 is a failure.
    if (reply->status < 200 || reply->status > 399) return done(std::unexpected(DesktopError::serviceInvalidResponse()));
    done({});
  });
}

void ServiceAPIClient::startLibraryCheck(const QUrl& baseURL, std::function<void(DesktopResult<void>)> done) {
  HttpCall call{.method = "POST", .request = engineRequest(endpoint(baseURL, QStringLiteral("/api/v1/library-check")))};
  call.timeoutMs = kControlTimeoutMs;
  call.maxBody = kMaxReplyBytes;
  sendHttp(*session_, this, std::move(call), [done = std::move(done)](DesktopResult<HttpReply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    // 202 means accepted, not finished: done reports that the check was taken on, not how it
    // ended. Even a 200 is refused.
    if (reply->status != 202) return done(std::unexpected(DesktopError::serviceInvalidResponse()));
    done({});
  });
}

QPointer<QNetworkReply> ServiceAPIClient::enableCloudReceive(
    const QUrl& baseURL, const CloudReceiveRequest& request, std::function<void(DesktopResult<CloudReceiveResponse>)> done) {
  // Enabling and disabling post to the same route; only the body tells the engine which is meant.
  HttpCall call = jsonPost(endpoint(baseURL, QStringLiteral("/api/v1/cloud-receive")), encodeCloudReceiveRequest(request));
  return sendHttp(*session_, this, std::move(call), [done = std::move(done)](DesktopResult<HttpReply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (reply->status != 200) return done(std::unexpected(DesktopError::serviceInvalidResponse()));
    // The decoder's result is passed on as it is, so a 200 can still end in a failure.
    done(decodeCloudReceiveResponse(reply->body));
  });
}

void ServiceAPIClient::disableCloudReceive(const QUrl& baseURL, std::function<void(DesktopResult<void>)> done) {
  HttpCall call = jsonPost(endpoint(baseURL, QStringLiteral("/api/v1/cloud-receive")), encodeCloudReceiveDisableRequest());
  sendHttp(*session_, this, std::move(call), [done = std::move(done)](DesktopResult<HttpReply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    // The status alone settles the outcome; the reply's body is not decoded.
    if (reply->status != 200) return done(std::unexpected(DesktopError::serviceInvalidResponse()));
    done({});
  });
}

}  // namespace tw::desktop
