// The tray icon (StatusNotifierItem through QSystemTrayIcon): the app icon
// with a dot telling whether the engine runs, a tooltip with what is
// arriving, and a menu over the background controller.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "desktop/core/background.hpp"

namespace tw::desktop {

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(BackgroundController* controller, QObject* parent = nullptr);

  QMenu* menu() { return &menu_; }
  QSystemTrayIcon* icon() { return &icon_; }
  QAction* openAction() const { return open_; }
  QAction* receivingAction() const { return receiving_; }
  QAction* startAtLoginAction() const { return startAtLogin_; }
  QAction* quitAction() const { return quit_; }

 private:
  void refresh();

  BackgroundController* controller_;
  QSystemTrayIcon icon_;
  QMenu menu_;
  QAction* open_;
  QAction* receiving_;
  QAction* startAtLogin_;
  QAction* quit_;
  std::optional<bool> shownRunning_;
};

}  // namespace tw::desktop
