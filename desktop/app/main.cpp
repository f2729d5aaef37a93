// Pipwren: the desktop app that runs the receiving engine and shows its state.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QIcon>
#include <QSocketNotifier>

#include <string_view>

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

// --version and --help are answered on the terminal: before any window
// system is reached (so they work without a display) and before the single
// instance is claimed (so they never raise a running window).
bool asksForTerminalAnswer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-v" || arg == "--help" || arg == "-h" || arg == "--help-all") return true;
  }
  return false;
}

int answerOnTerminal(int argc, char** argv) {
  const QCoreApplication core(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Pipwren"));
  QCoreApplication::setApplicationVersion(QStringLiteral(PIPWREN_VERSION));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("雀铃：接收手机发来的照片和视频 / Receive photos and videos from a phone"));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(QCommandLineOption(QStringLiteral("hidden"),
                                      QStringLiteral("启动时只显示托盘图标 / start in the tray, without the window")));
  parser.process(core);  // prints and exits for --help and --version
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (asksForTerminalAnswer(argc, argv)) return answerOnTerminal(argc, argv);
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
