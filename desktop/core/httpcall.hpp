// One HTTP exchange for the app's two clients: send a request, bound the
// reply's size and the time it may take, and hand back the status and body.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <functional>
#include <optional>

#include "desktop/core/desktoperror.hpp"

namespace tw::desktop {

struct HttpReply {
  int status = 0;
  QByteArray body;
};

struct HttpCall {
  QByteArray method{};
  QNetworkRequest request{};
  std::optional<QByteArray> body{};
  // Longest body read; a longer reply fails with tooLarge.
  qint64 maxBody = 1 << 20;
  // The whole exchange is abandoned after this many milliseconds.
  int timeoutMs = 60000;
  // The failure reported for a reply longer than maxBody.
  DesktopError tooLarge = DesktopError::serviceInvalidResponse();
};

// The text a call abandoned for taking too long fails with.
QString timedOutText();

// What the user is shown for a transport failure (connection, name lookup,
// TLS, proxy): Chinese, with the system's own words only for a failure
// without a wording of its own.
QString transportFailureText(QNetworkReply::NetworkError error, const QString& systemText);

// Sends call through nam. done runs once, on context's thread, with either
// the HTTP reply (any status) or a transport failure; it does not run when
// context is destroyed first. The returned reply may be aborted by the
// caller, which then still gets done, with DesktopError::cancelled().
QPointer<QNetworkReply> sendHttp(QNetworkAccessManager& nam, QObject* context, HttpCall call,
                                 std::function<void(DesktopResult<HttpReply>)> done);

}  // namespace tw::desktop
