// The app's entry: makes sure the engine's configuration holds an
// installation ID before anything else, owns the one view model and the one
// window showing ContentView at its fixed size in the light appearance.
#pragma once

#include <QString>

#include <memory>

#include "desktop/app/contentview.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

class QApplication;

namespace tw::desktop {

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
  // Shows the window; its first showing starts the view model's onAppear.
  void show();

 private:
  FileDialogDirectoryAccess directoryAccess_;
  DesktopUrlOpener urlOpener_;
  std::unique_ptr<ServiceDashboardViewModel> viewModel_;
  std::unique_ptr<ContentView> window_;
};

}  // namespace tw::desktop
