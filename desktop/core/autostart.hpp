// "Start at login": an XDG autostart entry that starts the app hidden.
#pragma once

#include <QString>

#include "desktop/core/desktoperror.hpp"

namespace tw::desktop {

class Autostart {
 public:
  // configHome: $XDG_CONFIG_HOME, or ~/.config when that is unset or empty.
  // appPath: the app executable the entry starts.
  Autostart(QString configHome, QString appPath);
  // For this user and this executable.
  static Autostart forThisApp();

  QString entryPath() const;
  bool isEnabled() const;
  // Writes the entry (replacing it atomically) or removes it.
  DesktopResult<void> setEnabled(bool enabled) const;

  // The entry's text.
  static QByteArray entryText(const QString& appPath);

 private:
  QString configHome_;
  QString appPath_;
};

}  // namespace tw::desktop
