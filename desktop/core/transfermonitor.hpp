// The uploads and cloud tasks the engine is receiving right now, read from
// its loopback transfers endpoint once a second while the engine runs, with
// the rate of each worked out from successive reads.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

#include "desktop/core/desktoperror.hpp"

class QNetworkReply;

namespace tw::desktop {

class ServiceDashboardViewModel;

struct EngineTransfer {
  qint64 id = 0;
  QString source;  // "lan" or "cloud"
  QString name;    // empty until the engine knows it
  qint64 bytesReceived = 0;
  qint64 size = 0;  // 0 when not known
  QString startedAt;
  double bytesPerSecond = 0;  // 0 until two reads have seen it

  // 0 to 100; 0 when the size is not known.
  int percent() const;
  bool operator==(const EngineTransfer&) const = default;
};

// The transfers endpoint's reply; at most kMaxTransfers entries are kept.
DesktopResult<QList<EngineTransfer>> decodeTransfers(const QByteArray& body);

// "IMG_0001.MOV 42% · 3.1 MB/s": the name (or "文件" before it is known),
// the share received and the rate once known.
QString transferProgressText(const EngineTransfer& transfer);

class TransferMonitor : public QObject {
  Q_OBJECT
 public:
  static constexpr int kIntervalMs = 1000;
  static constexpr qsizetype kMaxTransfers = 64;
  using Clock = std::function<qint64()>;  // milliseconds, monotonic

  // Follows model: reads while it says the engine runs, at its base URL.
  explicit TransferMonitor(ServiceDashboardViewModel* model, Clock clock = {}, QObject* parent = nullptr);

  const QList<EngineTransfer>& transfers() const { return transfers_; }
  // The transfer shown first: the one that began first.
  const EngineTransfer* current() const { return transfers_.isEmpty() ? nullptr : &transfers_.front(); }

  // One read now (also what the timer does).
  void refresh();

 signals:
  void transfersChanged();

 private:
  void follow();
  void apply(QList<EngineTransfer> fresh);

  QPointer<ServiceDashboardViewModel> model_;
  Clock clock_;
  QNetworkAccessManager* session_;
  QTimer timer_;
  QPointer<QNetworkReply> inFlight_;
  QList<EngineTransfer> transfers_;
  // The last read of each transfer: bytes and when.
  QHash<qint64, std::pair<qint64, qint64>> seen_;
};

}  // namespace tw::desktop
