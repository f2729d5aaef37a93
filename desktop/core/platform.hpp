// What the view model needs from the desktop around it, as small interfaces
// so that the window layer (or a test) supplies them.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QSettings;

namespace tw::desktop {

// The folder chooser.
class DirectoryAccess {
 public:
  virtual ~DirectoryAccess() = default;
  // The chosen folder's path, or absent when the user cancels. The chooser
  // opens at startDirectory.
  virtual std::optional<QString> chooseDirectory(const QString& startDirectory) = 0;
};

// Opens a URL (a folder, as a file URL) with its default handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when nothing could open it.
  virtual bool open(const QUrl& url) = 0;
};

// A text value of the user settings store; fallback when the key is missing
// or its value is not text.
QString readTextSetting(const QSettings& settings, const QString& key, const QString& fallback);

// The directories an administrator's settings are looked for in: those of
// XDG_CONFIG_DIRS, else /etc/xdg.
QStringList administratorConfigDirs();

// The cloud service address an administrator set: the non-empty text of the
// key "PipwrenCloudBaseURL" in the first pipwren.ini found, in Tidewell/ of
// the administratorConfigDirs() (/etc/xdg/Tidewell/pipwren.ini as installed),
// else in appDirectory (a build tree). It overrides the address the user
// saved.
std::optional<QString> administratorCloudBaseURL(const QString& appDirectory);

// The cloud service address this build was configured with.
QString builtInCloudBaseURL();

// The name of the operating system the app runs on ("Linux", "macOS", ...).
QString platformDisplayName();

// The name under which this computer is shown: the pretty host name, else
// the host name, else "Computer".
QString hostLocalizedName();

}  // namespace tw::desktop
