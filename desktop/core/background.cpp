/*
 * Holds the state and actions behind the tray, without any widget. Changes of the view model and
 * of the transfer monitor, if there is one, go out as one changed signal without arguments, and
 * listeners then read the state again through the getters. The model is held by a guarded pointer,
 * so once it is destroyed the engine counts as not running.
 */
#include "desktop/core/background.hpp"

namespace tw::desktop {

BackgroundController::BackgroundController(ServiceDashboardViewModel* model, TransferMonitor* monitor,
                                           Autostart autostart, QObject* parent)
    : QObject(parent), model_(model), monitor_(monitor), autostart_(std::move(autostart)) {
  connect(model_, &ServiceDashboardViewModel::derivedChanged, this, &BackgroundController::changed);
  connect(model_, &ServiceDashboardViewModel::statusTextChanged, this, &BackgroundController::changed);
  if (monitor_) connect(monitor_, &TransferMonitor::transfersChanged, this, &BackgroundController::changed);
}

bool BackgroundController::isEngineRunning() const { return model_ && model_->isServiceRunning(); }

QString BackgroundController::toolTip() const {
  QString tip = QStringLiteral("雀铃 · ") + (isEngineRunning() ? QStringLiteral("运行中") : QStringLiteral("未运行"));
  if (monitor_ && isEngineRunning()) {
    const auto& transfers = monitor_->transfers();
    // At most three transfers get a line: with five, three are listed and the last line says "另有 2
    // 个文件".
    for (qsizetype i = 0; i < std::min<qsizetype>(transfers.size(), 3); ++i) {
      tip += QStringLiteral("\n正在接收 ") + transferProgressText(transfers[i]);
    }
    if (transfers.size() > 3) tip += QStringLiteral("\n另有 %1 个文件").arg(transfers.size() - 3);
  }
  return tip;
}

QString BackgroundController::receivingActionText() const {
  return isEngineRunning() ? QStringLiteral("停止接收") : QStringLiteral("开始接收");
}

bool BackgroundController::canToggleReceiving() const {
  return model_ && (model_->isServiceRunning() || model_->canStartService());
}

void BackgroundController::toggleReceiving() {
  if (!model_) return;
  if (model_->isServiceRunning()) {
    model_->stopService();
  } else {
    model_->startService();
  }
}

void BackgroundController::setStartAtLogin(bool enabled) {
  const auto changedOK = autostart_.setEnabled(enabled);
  // Success clears an older error. changed is emitted after a failure too, so that the menu goes
  // back to the real setting.
  lastError_ = changedOK ? QString() : changedOK.error().description();
  emit changed();
}

void BackgroundController::startHidden(ServiceDashboardViewModel::Done done) {
  // done is called even without a model, so a caller waiting for it is not left hanging.
  if (!model_) return done ? done() : void();
  QPointer<ServiceDashboardViewModel> model = model_;
  // Starting waits for this callback because only then is it known whether an engine runs. The
  // model may be gone by that time, hence the guarded copy.
  model_->onAppear([model, done] {
    if (model && !model->isServiceRunning() && !model->targetDir().isEmpty()) model->startService();
    if (done) done();
  });
}

}  // namespace tw::desktop
