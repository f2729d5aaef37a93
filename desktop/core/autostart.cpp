/*
 * Turns start at login on and off by writing or removing a desktop entry in the user's autostart
 * folder. The file itself is the state: isEnabled() looks for it on each call, so a change made
 * outside the app is seen too. forThisApp() picks the folder and the program, and entryText()
 * builds what setEnabled() writes.
 */
#include "desktop/core/autostart.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSaveFile>

namespace tw::desktop {

namespace {

// An argument of Exec as the desktop entry format quotes it: in double
// quotes, with ", `, $ and \ escaped by a backslash; then every backslash
// doubled again, as the value itself is a string with escapes.
QString quoteExecArgument(const QString& arg) {
  // The order matters: doubling comes last so that it also covers the backslashes added as
  // escapes. A $ in the path ends up behind two backslashes, and a single backslash becomes four.
  QString quoted;
  for (const QChar c : arg) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted = u'"' + quoted + u'"';
  quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  // A field code would be expanded by the launcher.
  quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
  return quoted;
}

}  // namespace

Autostart::Autostart(QString configHome, QString appPath)
    : configHome_(std::move(configHome)), appPath_(std::move(appPath)) {}

Autostart Autostart::forThisApp() {
  QString config = QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_CONFIG_HOME"));
  // A relative value is treated as unset, since it would point to a different folder with each
  // working directory.
  if (config.isEmpty() || QDir::isRelativePath(config)) config = QDir::home().filePath(QStringLiteral(".config"));
  return Autostart(config, QCoreApplication::applicationFilePath());
}

QString Autostart::entryPath() const { return QDir(configHome_).filePath(QStringLiteral("autostart/pipwren.desktop")); }

bool Autostart::isEnabled() const { return QFileInfo(entryPath()).isFile(); }

QByteArray Autostart::entryText(const QString& appPath) {
  // Both values go into one arg() call, which fills the marks in a single pass, so a "%2" inside
  // the path is not taken for a mark. TryExec holds a bare path and takes no quotes, only the
  // doubled backslashes.
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Pipwren\n"
                           "Name[zh_CN]=雀铃\n"
                           "Comment=Receive photos and videos from your phone in the background\n"
                           "Comment[zh_CN]=在后台接收手机的照片和视频\n"
                           "Exec=%1 --hidden\n"
                           // Skipped by the session once the app is removed.
                           "TryExec=%2\n"
                           "Icon=org.tidewell.Pipwren\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(quoteExecArgument(appPath), QString(appPath).replace(u'\\', QStringLiteral("\\\\")));
  return text.toUtf8();
}

DesktopResult<void> Autostart::setEnabled(bool enabled) const {
  const QString path = entryPath();
  if (!enabled) {
    // Removing an entry that is not there succeeds, so turning it off twice is no error.
    if (QFile::exists(path) && !QFile::remove(path)) {
      return std::unexpected(DesktopError::platform(QStringLiteral("无法删除开机启动项：") + path));
    }
    return {};
  }
  // mkpath() also succeeds for an existing folder; QSaveFile would not create a missing one.
  if (!QDir().mkpath(QFileInfo(path).path())) {
    return std::unexpected(DesktopError::platform(QStringLiteral("无法创建目录：") + QFileInfo(path).path()));
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(DesktopError::platform(file.errorString()));
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // The result needs no check here: QSaveFile remembers a failed write, and commit() then fails
  // and leaves the earlier entry in place.
  file.write(entryText(appPath_));
  if (!file.commit()) return std::unexpected(DesktopError::platform(file.errorString()));
  return {};
}

}  // namespace tw::desktop
