/*
 * Puts an icon with a menu in the system tray and keeps both in step with the background
 * controller. Clicks go straight to the controller, and its changed signal comes back to
 * refresh(), which reads the state again instead of being told what changed. The constructor calls
 * refresh() itself, so icon, tooltip and menu are filled before the first signal.
 */
#include "desktop/app/trayicon.hpp"

#include <QCursor>
#include <QToolTip>

#include "desktop/app/appicon.hpp"
#include "desktop/app/dashboardstyle.hpp"

namespace tw::desktop {

TrayIcon::TrayIcon(BackgroundController* controller, QObject* parent) : QObject(parent), controller_(controller) {
  menu_.setFont(dashboardFont(13));
  open_ = menu_.addAction(QStringLiteral("打开窗口"));
  receiving_ = menu_.addAction(QString());
  menu_.addSeparator();
  startAtLogin_ = menu_.addAction(QStringLiteral("登录时启动"));
  startAtLogin_->setCheckable(true);
  menu_.addSeparator();
  quit_ = menu_.addAction(QStringLiteral("退出"));

  connect(open_, &QAction::triggered, controller_, &BackgroundController::openWindow);
  connect(receiving_, &QAction::triggered, controller_, &BackgroundController::toggleReceiving);
  // triggered comes from a user's click and not from setChecked(), so refresh() can set the check
  // mark without writing the entry again.
  connect(startAtLogin_, &QAction::triggered, controller_, [this](bool checked) { controller_->setStartAtLogin(checked); });
  connect(quit_, &QAction::triggered, controller_, &BackgroundController::quit);
  connect(controller_, &BackgroundController::changed, this, &TrayIcon::refresh);
  // A click on the icon itself opens the window.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) controller_->openWindow();
  });
  icon_.setContextMenu(&menu_);
  refresh();
}

void TrayIcon::refresh() {
  const bool running = controller_->isEngineRunning();
  // shownRunning_ starts empty, which differs from both true and false: the first refresh sets the
  // icon, later ones only when the state flips.
  if (shownRunning_ != running) {
    icon_.setIcon(trayIcon(running));
    shownRunning_ = running;
  }
  const QString tip = controller_->toolTip();
  if (tip != icon_.toolTip()) {
    // Read before setToolTip() replaces it: the old text is what tells this icon's visible tooltip
    // from another widget's.
    const QString shown = icon_.toolTip();
    icon_.setToolTip(tip);
    // A tooltip on screen keeps the text it was shown with: the tray's own
    // is given the new one, so that its progress moves with the window's.
    if (QToolTip::isVisible() && QToolTip::text() == shown) QToolTip::showText(QCursor::pos(), tip);
  }
  receiving_->setText(controller_->receivingActionText());
  receiving_->setEnabled(controller_->canToggleReceiving());
  // A click has already flipped the mark; this puts it back when the entry could not be written.
  startAtLogin_->setChecked(controller_->startsAtLogin());
}

}  // namespace tw::desktop
