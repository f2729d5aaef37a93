// Calls the running engine's HTTP API on the loopback address: status,
// transfers in flight, binding reset, the library check, and switching
// cloud receiving on and off.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

#include "desktop/core/enginetransfer.hpp"
#include "desktop/core/httpcall.hpp"
#include "desktop/core/servicestatus.hpp"

namespace tw::desktop {

class ServiceAPIClient : public QObject {
  Q_OBJECT
 public:
  // How long a status or transfers read may take: it is abandoned before
  // the next poll.
  static constexpr int kStatusTimeoutMs = 2000;
  // The time-out of the three control calls.
  static constexpr int kControlTimeoutMs = 60000;
  // The longest reply body read.
  static constexpr qint64 kMaxReplyBytes = 1 << 20;

  explicit ServiceAPIClient(QObject* parent = nullptr);

  // Each call runs done once, on this object's thread, unless the client is
  // destroyed first. fetchStatus returns its reply so that a caller can
  // abandon it.
  QPointer<QNetworkReply> fetchStatus(const QUrl& baseURL, std::function<void(DesktopResult<ServiceStatus>)> done);
  // The uploads and cloud tasks in flight (loopback only); the caller may
  // abandon the returned request.
  QPointer<QNetworkReply> fetchTransfers(const QUrl& baseURL, std::function<void(DesktopResult<QList<EngineTransfer>>)> done);
  void resetBinding(const QUrl& baseURL, std::function<void(DesktopResult<void>)> done);
  // Asks the engine to check its library now (202, whether or not one was
  // already running).
  void startLibraryCheck(const QUrl& baseURL, std::function<void(DesktopResult<void>)> done);
  // The engine registers with the relay before it answers; the caller may
  // abort the returned request.
  QPointer<QNetworkReply> enableCloudReceive(const QUrl& baseURL, const CloudReceiveRequest& request,
                                             std::function<void(DesktopResult<CloudReceiveResponse>)> done);
  void disableCloudReceive(const QUrl& baseURL, std::function<void(DesktopResult<void>)> done);

  // baseURL with route appended as path segments.
  static QUrl endpoint(const QUrl& baseURL, const QString& route);

 private:
  QNetworkAccessManager* session_;
};

}  // namespace tw::desktop
