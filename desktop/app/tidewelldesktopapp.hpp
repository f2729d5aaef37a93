// The app's entry: makes sure the engine's configuration holds an
// installation ID before anything else, owns the one view model and the one
// window showing ContentView in the light appearance.
#pragma once

#include <QString>

#include <memory>

#include "desktop/app/contentview.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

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

 private:
  QApplication& app_;
  FileDialogDirectoryAccess directoryAccess_;
  DesktopUrlOpener urlOpener_;
  std::unique_ptr<ServiceDashboardViewModel> viewModel_;
  std::unique_ptr<ContentView> window_;
};

}  // namespace tw::desktop
