// The app's entry: makes sure the engine's configuration holds an
// installation ID before anything else, owns the one view model and the one
// window showing ContentView in the light appearance.
#pragma once

#include <QString>

#include <memory>

#include "desktop/app/contentview.hpp"
#include "desktop/app/desktopplatform.hpp"
#include "desktop/app/trayicon.hpp"
#include "desktop/core/arrivals.hpp"
#include "desktop/core/background.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/transfermonitor.hpp"
#include "desktop/thumbnails/thumbnailer.hpp"

class QApplication;
class QCoreApplication;

namespace tw::desktop {

// Loads Qt's own Chinese texts for its standard dialogs; false when this
// system has none.
bool installChineseQtTranslations(QCoreApplication& app);

class TidewellDesktopApp {
 public:
  // Runs the installation-ID step for home, then sets the light appearance.
  TidewellDesktopApp(QApplication& app, const QString& home);
  ~TidewellDesktopApp();

  TidewellDesktopApp(const TidewellDesktopApp&) = delete;
  TidewellDesktopApp& operator=(const TidewellDesktopApp&) = delete;

  // The view model, created on first use and kept until the app ends.
  ServiceDashboardViewModel& viewModel();
  // The window, created on first use over the view model.
  ContentView& window();
  // Shows the window at its default size, or smaller when the screen has
  // less room; its first showing starts the view model's onAppear. Ctrl+Q
  // in the window quits the app.
  void show();

  // The app in the background: the transfers in flight, notifications of
  // arrivals, the tray (shown when the desktop has one; closing the window
  // then keeps the app running) and the start-at-login entry.
  void startBackground(QApplication& app);
  // A start at login: the window stays closed when there is a tray.
  void startHidden();
  BackgroundController* background() const { return background_.get(); }
  TrayIcon* tray() const { return tray_.get(); }
  TransferMonitor* transfers() const { return transfers_.get(); }

 private:
  QApplication& app_;
  FileDialogDirectoryAccess directoryAccess_;
  DesktopUrlOpener urlOpener_;
  DBusFileManager fileManager_;
  Thumbnailer thumbnailer_;
  std::unique_ptr<ServiceDashboardViewModel> viewModel_;
  std::unique_ptr<ContentView> window_;
  std::unique_ptr<TransferMonitor> transfers_;
  std::unique_ptr<DBusNotifications> notifications_;
  std::unique_ptr<ArrivalNotifier> arrivals_;
  std::unique_ptr<BackgroundController> background_;
  std::unique_ptr<TrayIcon> tray_;
  bool trayShown_ = false;
};

}  // namespace tw::desktop
