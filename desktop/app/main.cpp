// Pipwren: the desktop app that runs the receiving engine and shows its state.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QSocketNotifier>

#include "desktop/app/appicon.hpp"
#include "desktop/app/tidewelldesktopapp.hpp"
#include "desktop/core/singleinstance.hpp"

namespace {

int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char c = 1;
  (void)!::write(quitPipe[1], &c, 1);
}

// SIGTERM and SIGINT (a session ending, Ctrl+C) quit the event loop like
// closing the window does. The engine is left running either way.
void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
  struct sigaction sa{};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Tidewell"));
  QCoreApplication::setApplicationName(QStringLiteral("Pipwren"));
  QCoreApplication::setApplicationVersion(QStringLiteral(PIPWREN_VERSION));
  // The desktop entry this app belongs to (Wayland finds a window's icon
  // through it) and its icon: the installed theme icon, else a drawn one.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.tidewell.Pipwren"));
  QApplication::setWindowIcon(tw::desktop::appIcon());
  quitOnSignals(app);

  // One instance per user: a second launch shows the first one's window.
  tw::desktop::SingleInstance instance(tw::desktop::SingleInstance::defaultDirectory());
  if (!instance.claim()) return 0;
  // --hidden: started at login, the app stays in the tray.
  const bool hidden = app.arguments().contains(QStringLiteral("--hidden"));

  tw::desktop::TidewellDesktopApp desktop(app, QDir::homePath());
  desktop.startBackground(app);
  QObject::connect(&instance, &tw::desktop::SingleInstance::activationRequested, [&desktop] { desktop.show(); });
  if (hidden) {
    desktop.startHidden();
  } else {
    desktop.show();
  }
  return app.exec();
}
