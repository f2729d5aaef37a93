#include "desktop/app/tidewelldesktopapp.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QTranslator>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/core/installid.hpp"

namespace tw::desktop {

bool installChineseQtTranslations(QCoreApplication& app) {
  // The window speaks Chinese whatever the system's language, so Qt's own
  // dialogs (the folder chooser, message boxes) do too.
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

TidewellDesktopApp::TidewellDesktopApp(QApplication& app, const QString& home) : app_(app) {
  ensureDesktopInstallIDOrLog(home);
  applyLightAppearance(app);
  installChineseQtTranslations(app);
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
  if (!window_) {
    window_ = std::make_unique<ContentView>(&viewModel());
    QObject::connect(window_.get(), &ContentView::quitRequested, &app_, &QCoreApplication::quit);
  }
  return *window_;
}

void TidewellDesktopApp::show() {
  ContentView& view = window();
  if (const QScreen* screen = view.screen()) {
    // Room for the title bar and the frame, which the window system adds.
    view.resize(ContentView::initialSize(screen->availableGeometry().size() - QSize(16, 48)));
  }
  view.show();
}

}  // namespace tw::desktop
