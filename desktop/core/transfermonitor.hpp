// The uploads and cloud tasks the engine is receiving right now, read
// through the engine's API client once a second while the engine runs, with
// the rate of each worked out from successive reads.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

#include "desktop/core/enginetransfer.hpp"

class QNetworkReply;

namespace tw::desktop {

class EngineSession;

class TransferMonitor : public QObject {
  Q_OBJECT
 public:
  static constexpr int kIntervalMs = 1000;
  using Clock = std::function<qint64()>;  // milliseconds, monotonic

  // Follows engine: reads while it runs, through its API client.
  explicit TransferMonitor(EngineSession* engine, Clock clock = {}, QObject* parent = nullptr);

  const QList<EngineTransfer>& transfers() const { return transfers_; }
  // The transfer shown first: the one that began first.
  const EngineTransfer* current() const { return transfers_.isEmpty() ? nullptr : &transfers_.front(); }

  // One read now (also what the timer does).
  void refresh();

 signals:
  // Only when what is arriving changed: a read with nothing new is silent.
  void transfersChanged();

 private:
  void follow();
  void apply(QList<EngineTransfer> fresh);

  QPointer<EngineSession> engine_;
  Clock clock_;
  QTimer timer_;
  QPointer<QNetworkReply> inFlight_;
  QList<EngineTransfer> transfers_;
  // The last read of each transfer: bytes and when.
  QHash<qint64, std::pair<qint64, qint64>> seen_;
};

}  // namespace tw::desktop
