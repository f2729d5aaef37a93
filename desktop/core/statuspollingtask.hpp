// The engine session's status polling loop. Internal to the desktop core;
// lives on the session's thread and is owned by the session (its QObject
// parent), which cancels it before it goes.
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "desktop/core/enginesession.hpp"

namespace tw::desktop {

// The polling loop: a status read at once, then one 2 seconds after each
// read has ended, until cancelled. Cancelling drops a read in flight.
class StatusPollingTask : public QObject {
 public:
  static constexpr int kIntervalMs = 2000;

  explicit StatusPollingTask(EngineSession* session) : QObject(session), session_(session) {
    timer_.setSingleShot(true);
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &StatusPollingTask::step);
  }

  void start() { step(); }

  void cancel() {
    *cancelled_ = true;
    timer_.stop();
    if (inFlight_) inFlight_->abort();
  }

 private:
  void step() {
    if (*cancelled_) return;
    if (!session_) return;
    session_->readStatusUnless(cancelled_, &inFlight_, [this, cancelled = cancelled_] {
      if (*cancelled) return;
      timer_.start();
    });
  }

  QPointer<EngineSession> session_;
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  QPointer<QNetworkReply> inFlight_;
  QTimer timer_;
};

}  // namespace tw::desktop
