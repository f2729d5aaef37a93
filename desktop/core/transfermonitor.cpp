/*
 * Polls the engine for its transfers and turns successive byte counts into rates. Engine signals
 * lead to follow(), which starts or stops the timer; each tick runs refresh(), whose answer passes
 * through apply() into the stored list. A tick that finds the previous read still in flight does
 * nothing.
 */
#include "desktop/core/transfermonitor.hpp"

#include <QElapsedTimer>
#include <QNetworkReply>

#include <memory>

#include "desktop/core/enginesession.hpp"

namespace tw::desktop {

TransferMonitor::TransferMonitor(EngineSession* engine, Clock clock, QObject* parent)
    : QObject(parent), engine_(engine), clock_(std::move(clock)) {
  if (!clock_) {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    clock_ = [started] { return started->elapsed(); };
  }
  timer_.setInterval(kIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &TransferMonitor::refresh);
  connect(engine_, &EngineSession::runningChanged, this, &TransferMonitor::follow);
  connect(engine_, &EngineSession::statusChanged, this, &TransferMonitor::follow);
  follow();
}

void TransferMonitor::follow() {
  const bool running = engine_ && engine_->isRunning();
  // Status changes also lead here, so an active timer is left alone rather than restarted.
  if (running && !timer_.isActive()) {
    timer_.start();
    refresh();
  } else if (!running && timer_.isActive()) {
    timer_.stop();
    if (inFlight_) inFlight_->abort();
    apply({});
  }
}

void TransferMonitor::refresh() {
  if (!engine_ || inFlight_) return;
  const auto base = engine_->engineBaseURL();
  if (!base) return apply({});
  // The client outlives a monitor that goes first: the answer finds it gone.
  inFlight_ = engine_->apiClient()->fetchTransfers(*base, [self = QPointer(this)](DesktopResult<QList<EngineTransfer>> fresh) {
    if (!self) return;
    self->inFlight_.clear();
    // An engine that cannot say (an older one, or one that is stopping) has
    // nothing in flight as far as the app can show.
    self->apply(fresh ? std::move(*fresh) : QList<EngineTransfer>{});
  });
}

void TransferMonitor::apply(QList<EngineTransfer> fresh) {
  const qint64 now = clock_();
  QHash<qint64, std::pair<qint64, qint64>> seen;
  for (EngineTransfer& t : fresh) {
    const auto before = seen_.constFind(t.id);
    // From 1000 bytes at 5000 ms to 4000 bytes at 7000 ms gives 3000 * 1000 / 2000 = 1500 bytes
    // per second. A first sighting, an unmoved clock (which would divide by zero) or a shrunken
    // count leaves the rate as it came.
    if (before != seen_.constEnd() && now > before->second && t.bytesReceived >= before->first) {
      t.bytesPerSecond = double(t.bytesReceived - before->first) * 1000.0 / double(now - before->second);
    }
    seen.insert(t.id, {t.bytesReceived, now});
  }
  seen_ = std::move(seen);
  if (fresh == transfers_) return;
  transfers_ = std::move(fresh);
  emit transfersChanged();
}

}  // namespace tw::desktop
