// Pipwren: the desktop app that runs the receiving engine and shows its state.
#include <QApplication>
#include <QDir>

#include "desktop/app/mainwindow.hpp"
#include "desktop/core/installid.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Tidewell"));
  QCoreApplication::setApplicationName(QStringLiteral("Pipwren"));
  QCoreApplication::setApplicationVersion(QStringLiteral(PIPWREN_VERSION));

  tw::desktop::ensureDesktopInstallIDOrLog(QDir::homePath());

  tw::desktop::FileDialogDirectoryAccess directoryAccess;
  tw::desktop::DesktopUrlOpener urlOpener;
  tw::desktop::ServiceDashboardViewModel::Environment environment;
  environment.directoryAccess = &directoryAccess;
  environment.urlOpener = &urlOpener;
  tw::desktop::ServiceDashboardViewModel model(std::move(environment));

  tw::desktop::MainWindow window(&model);
  window.show();
  model.onAppear();
  return app.exec();
}
