// The view model's status polling loop. Internal to the desktop core; lives
// on the view model's thread and is owned by the view model (its QObject
// parent), which cancels it before it goes.
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "desktop/core/servicedashboardviewmodel.hpp"

namespace tw::desktop {

// The polling loop: a status read at once, then one 2 seconds after each
// read has ended, until cancelled. Cancelling drops a read in flight.
class StatusPollingTask : public QObject {
 public:
  explicit StatusPollingTask(ServiceDashboardViewModel* model) : QObject(model), model_(model) {
    timer_.setSingleShot(true);
    timer_.setInterval(2000);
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
    if (!model_) return;
    model_->refreshStatusUnless(cancelled_, &inFlight_, [this, cancelled = cancelled_] {
      if (*cancelled) return;
      timer_.start();
    });
  }

  QPointer<ServiceDashboardViewModel> model_;
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  QPointer<QNetworkReply> inFlight_;
  QTimer timer_;
};

}  // namespace tw::desktop
