#include "desktop/app/tidewelldesktopapp.hpp"

#include <QApplication>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/core/installid.hpp"

namespace tw::desktop {

TidewellDesktopApp::TidewellDesktopApp(QApplication& app, const QString& home) {
  ensureDesktopInstallIDOrLog(home);
  applyLightAppearance(app);
}

TidewellDesktopApp::~TidewellDesktopApp() {
  // The window goes before the view model it observes.
  window_.reset();
  viewModel_.reset();
}

ServiceDashboardViewModel& TidewellDesktopApp::viewModel() {
  if (!viewModel_) {
    ServiceDashboardViewModel::Environment environment;
    environment.directoryAccess = &directoryAccess_;
    environment.urlOpener = &urlOpener_;
    viewModel_ = std::make_unique<ServiceDashboardViewModel>(std::move(environment));
  }
  return *viewModel_;
}

ContentView& TidewellDesktopApp::window() {
  if (!window_) window_ = std::make_unique<ContentView>(&viewModel());
  return *window_;
}

void TidewellDesktopApp::show() { window().show(); }

}  // namespace tw::desktop
