// The app in the background: what the tray shows (whether the engine runs,
// what is arriving) and what its menu does (open the window, start or stop
// receiving, start at login, quit), and the hidden start at login.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "desktop/core/autostart.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/transfermonitor.hpp"

namespace tw::desktop {

class BackgroundController : public QObject {
  Q_OBJECT
 public:
  BackgroundController(ServiceDashboardViewModel* model, TransferMonitor* monitor, Autostart autostart,
                       QObject* parent = nullptr);

  bool isEngineRunning() const;
  // "雀铃 · 运行中", then what is arriving, one line each.
  QString toolTip() const;
  // "停止接收" while the engine runs, otherwise "开始接收".
  QString receivingActionText() const;
  // Stopping is always possible while it runs; starting needs a folder.
  bool canToggleReceiving() const;
  bool startsAtLogin() const { return autostart_.isEnabled(); }
  // The error of the last start-at-login change, if it failed.
  const QString& lastError() const { return lastError_; }

  // Menu actions.
  void openWindow() { emit showWindowRequested(); }
  void toggleReceiving();
  void setStartAtLogin(bool enabled);
  void quit() { emit quitRequested(); }

  // A start at login: reads the status, and starts the engine when a
  // folder is set and no engine answers yet.
  void startHidden(ServiceDashboardViewModel::Done done = {});

 signals:
  // Anything the tray shows changed.
  void changed();
  void showWindowRequested();
  void quitRequested();

 private:
  QPointer<ServiceDashboardViewModel> model_;
  QPointer<TransferMonitor> monitor_;
  Autostart autostart_;
  QString lastError_;
};

}  // namespace tw::desktop
