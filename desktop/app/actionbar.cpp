/*
 * Builds the row of buttons and ties each one to a single call on the view model. Clicks go
 * straight into the model; its state comes back only when refresh() is called, which sets what is
 * enabled and whether the admin link shows. The constructor does not call refresh(), so the owner
 * has to do so before the row is first shown.
 */
#include "desktop/app/actionbar.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "desktop/app/dashboardcontrols.hpp"

namespace tw::desktop {

ActionBar::ActionBar(ServiceDashboardViewModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(10);
  startButton_ = makeButton(QStringLiteral("启动服务"), DashboardButtonKind::primary, QStringLiteral("startButton"));
  stopButton_ = makeButton(QStringLiteral("停止服务"), DashboardButtonKind::destructive, QStringLiteral("stopButton"));
  refreshButton_ = makeButton(QStringLiteral("刷新状态"), DashboardButtonKind::secondary, QStringLiteral("refreshButton"));
  resetButton_ = makeButton(QStringLiteral("重置手机绑定"), DashboardButtonKind::secondary, QStringLiteral("resetBindingButton"));
  openLogButton_ = makeButton(QStringLiteral("打开日志目录"), DashboardButtonKind::secondary, QStringLiteral("openLogButton"));
  for (auto* b : {startButton_, stopButton_, refreshButton_, resetButton_, openLogButton_}) layout->addWidget(b);
  adminLink_ = makeLinkButton(QStringLiteral("打开管理页面"), QStringLiteral("adminLink"));
  adminLink_->setIcon(dashboardIcon(DashboardSymbol::arrowUpRightSquare, palette::kBlue));
  adminLink_->setIconSize(QSize(14, 14));
  // An icon normally stands before the text; the reversed direction puts the arrow after it.
  adminLink_->setLayoutDirection(Qt::RightToLeft);
  adminLink_->setFlat(true);
  layout->addSpacing(6);
  layout->addWidget(adminLink_);
  layout->addStretch(1);
  // The row adds no margins of its own: ContentView sets the side margins on the widget.
  layout->setContentsMargins(0, 0, 0, 0);

  actOnClick(startButton_, model_, [model] { model->startService(); });
  actOnClick(stopButton_, model_, [model] { model->stopService(); });
  actOnClick(refreshButton_, model_, [model] { model->refreshStatus(); });
  actOnConfirmedClick(resetButton_, model_, this, QStringLiteral("重置手机绑定"),
                      QStringLiteral("重置后，已绑定的手机需要重新输入配对码才能连接。确定重置吗？"),
                      QStringLiteral("重置"), [model] { model->resetPhoneBinding(); });
  actOnClick(openLogButton_, model_, [model] { model->openLogDirectory(); });
  actOnClick(adminLink_, model_, [model] { model->openAdminPage(); });
}

void ActionBar::refresh() {
  const bool running = model_->isServiceRunning();
  // Disabling the focused button passes the focus on down the Tab chain;
  // from start or stop it stays in place, on the other one of the pair.
  QWidget* const focused = focusWidget();
  startButton_->setEnabled(model_->canStartService());
  stopButton_->setEnabled(running);
  // Both buttons must have their new state before this loop. When the service starts, start goes
  // disabled and stop enabled, so the focus goes to stop; when both are disabled, Qt's own choice
  // of the next widget stands.
  for (auto [from, to] : {std::pair{startButton_, stopButton_}, std::pair{stopButton_, startButton_}}) {
    if (focused == from && !from->isEnabled() && to->isEnabled()) to->setFocus(Qt::OtherFocusReason);
  }
  refreshButton_->setEnabled(running);
  // Reset depends on a chosen folder, not on a running service; the log button waits until the
  // model holds a service status.
  resetButton_->setEnabled(!model_->targetDir().isEmpty());
  openLogButton_->setEnabled(model_->serviceStatus().has_value());
  adminLink_->setVisible(model_->adminPageURL().has_value());
}

}  // namespace tw::desktop
