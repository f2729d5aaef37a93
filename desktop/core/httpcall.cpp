/*
 * Runs one HTTP exchange on a QNetworkReply and turns its end into a single result. sendHttp
 * attaches a size check and a timer, both of which stop the call through abort(), so the finished
 * handler is the one place that calls done. Two flags in a shared State tell that handler why the
 * reply was aborted; an abort with neither flag set is reported as cancelled. Failures below HTTP
 * get their wording from transportFailureText.
 */
#include "desktop/core/httpcall.hpp"

#include <QTimer>

#include <memory>

namespace tw::desktop {

QString timedOutText() { return QStringLiteral("请求超时：服务器没有回应，请检查网络或稍后重试。"); }

QString transportFailureText(QNetworkReply::NetworkError error, const QString& systemText) {
  using E = QNetworkReply;
  switch (error) {
    case E::TimeoutError:
      return timedOutText();
    case E::ConnectionRefusedError:
      return QStringLiteral("连接被拒绝：服务器没有在这个地址和端口上运行。");
    case E::RemoteHostClosedError:
      return QStringLiteral("连接被服务器中断，请稍后重试。");
    case E::HostNotFoundError:
      return QStringLiteral("找不到服务器：请检查地址是否正确、网络是否连通。");
    case E::SslHandshakeFailedError:
      return QStringLiteral("安全连接（TLS）失败：服务器的证书无效或不受信任。");
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
      return QStringLiteral("网络暂时不可用，请检查网络连接。");
    case E::BackgroundRequestNotAllowedError:
      return QStringLiteral("系统不允许此时联网。");
    case E::TooManyRedirectsError:
    case E::InsecureRedirectError:
      return QStringLiteral("服务器的重定向无效。");
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::ProxyAuthenticationRequiredError:
      return QStringLiteral("无法通过代理服务器连接，请检查代理设置。");
    // sendHttp answers a cancelled reply before it asks for a text, so its calls do not reach this
    // case.
    case E::OperationCanceledError:
      return DesktopError::cancelled().description();
    case E::UnknownNetworkError:
      // What Qt reports for an unreachable network or host ("No route to host").
      return QStringLiteral("无法连接服务器：网络不可达，请检查网络连接。");
    default:
      return QStringLiteral("网络请求失败（") + systemText + QStringLiteral("）。");
  }
}

QPointer<QNetworkReply> sendHttp(QNetworkAccessManager& nam, QObject* context, HttpCall call,
                                 std::function<void(DesktopResult<HttpReply>)> done) {
  QNetworkReply* reply = call.body ? nam.sendCustomRequest(call.request, call.method, *call.body)
                                   : nam.sendCustomRequest(call.request, call.method);
  struct State {
    bool tooLarge = false;
    bool timedOut = false;
  };
  // Shared, because the handlers that use the flags run after sendHttp has returned.
  auto state = std::make_shared<State>();
  const qint64 maxBody = call.maxBody;
  // With the default limit of 1048576, a reply of exactly that size passes and one more byte
  // aborts. The flag is set before abort(), which emits finished and so runs the handler that
  // reads it.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, state, maxBody](qint64 received, qint64) {
    if (received > maxBody && !state->tooLarge) {
      state->tooLarge = true;
      reply->abort();
    }
  });
  // A child of the reply, so it is destroyed with it and cannot fire on a deleted reply.
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, reply, [reply, state] {
    state->timedOut = true;
    reply->abort();
  });
  timer->start(call.timeoutMs);
  QObject::connect(reply, &QNetworkReply::finished, context,
                   [reply, state, maxBody, tooLarge = call.tooLarge, done = std::move(done)] {
                     reply->deleteLater();
                     // The flags come before the error code: abort() leaves
                     // OperationCanceledError, which would otherwise turn both cases into a
                     // cancellation.
                     if (state->tooLarge) return done(std::unexpected(tooLarge));
                     if (state->timedOut) return done(std::unexpected(DesktopError::platform(timedOutText())));
                     const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     const QNetworkReply::NetworkError error = reply->error();
                     // Errors below 200 are connection and proxy failures;
                     // from 200 on they only restate the HTTP status.
                     const bool transport = error != QNetworkReply::NoError && error < 200;
                     if (error == QNetworkReply::OperationCanceledError) {
                       return done(std::unexpected(DesktopError::cancelled()));
                     }
                     // A 404 arrives as error 203 with a valid status and goes on as a normal
                     // reply. A connection closed halfway through the body has a status too, but
                     // its error 2 makes it a failure.
                     if (!status.isValid() || transport) {
                       return done(std::unexpected(DesktopError::platform(transportFailureText(error, reply->errorString()))));
                     }
                     const QByteArray body = reply->readAll();
                     // The bytes actually read are measured again, so the limit does not depend on
                     // a progress signal having reported the excess.
                     if (body.size() > maxBody) return done(std::unexpected(tooLarge));
                     done(HttpReply{status.toInt(), body});
                   });
  return reply;
}

}  // namespace tw::desktop
