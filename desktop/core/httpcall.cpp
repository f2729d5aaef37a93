#include "desktop/core/httpcall.hpp"

#include <QTimer>

#include <memory>

namespace tw::desktop {

QString timedOutText() { return QStringLiteral("The request timed out."); }

QPointer<QNetworkReply> sendHttp(QNetworkAccessManager& nam, QObject* context, HttpCall call,
                                 std::function<void(DesktopResult<HttpReply>)> done) {
  QNetworkReply* reply = call.body ? nam.sendCustomRequest(call.request, call.method, *call.body)
                                   : nam.sendCustomRequest(call.request, call.method);
  struct State {
    bool tooLarge = false;
    bool timedOut = false;
  };
  auto state = std::make_shared<State>();
  const qint64 maxBody = call.maxBody;
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, state, maxBody](qint64 received, qint64) {
    if (received > maxBody && !state->tooLarge) {
      state->tooLarge = true;
      reply->abort();
    }
  });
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
                     if (state->tooLarge) return done(std::unexpected(tooLarge));
                     if (state->timedOut) return done(std::unexpected(DesktopError::platform(timedOutText())));
                     const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     const QNetworkReply::NetworkError error = reply->error();
                     // Errors below 200 are connection and proxy failures;
                     // from 200 on they only restate the HTTP status.
                     const bool transport = error != QNetworkReply::NoError && error < 200;
                     if (!status.isValid() || transport) {
                       return done(std::unexpected(DesktopError::platform(reply->errorString())));
                     }
                     const QByteArray body = reply->readAll();
                     if (body.size() > maxBody) return done(std::unexpected(tooLarge));
                     done(HttpReply{status.toInt(), body});
                   });
  return reply;
}

}  // namespace tw::desktop
