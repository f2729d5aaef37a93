#include "desktop/app/tidewelldesktopapp.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QTranslator>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/qttextsupplement.hpp"
#include "desktop/app/recentfileslist.hpp"
#include "desktop/core/installid.hpp"

namespace tw::desktop {

bool installChineseQtTranslations(QCoreApplication& app) {
  // The window speaks Chinese whatever the system's language, so Qt's own
  // dialogs (the folder chooser, message boxes) do too. Qt's translation
  // comes with qt6-translations-l10n; what it lacks is supplied here.
  QCoreApplication::installTranslator(new QtTextSupplement(&app));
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
  // The window and the background parts go before the view model they observe.
  tray_.reset();
  background_.reset();
  arrivals_.reset();
  notifications_.reset();
  window_.reset();
  transfers_.reset();
  viewModel_.reset();
}

ServiceDashboardViewModel& TidewellDesktopApp::viewModel() {
  if (!viewModel_) {
    ServiceDashboardViewModel::Environment environment;
    environment.directoryAccess = &directoryAccess_;
    environment.urlOpener = &urlOpener_;
    environment.fileManager = &fileManager_;
    viewModel_ = std::make_unique<ServiceDashboardViewModel>(std::move(environment));
  }
  return *viewModel_;
}

ContentView& TidewellDesktopApp::window() {
  if (!window_) {
    window_ = std::make_unique<ContentView>(&viewModel());
    window_->recentFiles()->setThumbnailer(&thumbnailer_);
    QObject::connect(window_.get(), &ContentView::quitRequested, &app_, &QCoreApplication::quit);
  }
  return *window_;
}

void TidewellDesktopApp::show() {
  ContentView& view = window();
  if (!view.isVisible()) {
    if (const QScreen* screen = view.screen()) {
      // Room for the title bar and the frame, which the window system adds.
      view.resize(ContentView::initialSize(screen->availableGeometry().size() - QSize(16, 48)));
    }
  }
  view.show();
  view.raise();
  view.activateWindow();
}

void TidewellDesktopApp::startBackground(QApplication& app) {
  if (transfers_) return;
  ServiceDashboardViewModel& model = viewModel();
  transfers_ = std::make_unique<TransferMonitor>(model.engine());
  window().showTransfers(transfers_.get());
  notifications_ = std::make_unique<DBusNotifications>();
  QObject::connect(notifications_.get(), &DBusNotifications::openFolderRequested, &model,
                   &ServiceDashboardViewModel::openTargetDirectory);
  arrivals_ = std::make_unique<ArrivalNotifier>(&model, transfers_.get(), notifications_.get());
  arrivals_->setThumbnails(&thumbnailer_);
  background_ = std::make_unique<BackgroundController>(&model, transfers_.get(), Autostart::forThisApp());
  QObject::connect(background_.get(), &BackgroundController::showWindowRequested, [this] { show(); });
  QObject::connect(background_.get(), &BackgroundController::quitRequested, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  tray_ = std::make_unique<TrayIcon>(background_.get());
  trayShown_ = QSystemTrayIcon::isSystemTrayAvailable();
  if (trayShown_) tray_->icon()->show();
  // With a tray, closing the window leaves the app there; without one,
  // closing it quits as it always has.
  app.setQuitOnLastWindowClosed(!trayShown_);
}

void TidewellDesktopApp::startHidden() {
  // Without a tray a hidden app could not be reached: the window shows.
  if (!trayShown_) return show();
  background_->startHidden();
}

}  // namespace tw::desktop
