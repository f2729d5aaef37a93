// What the view model needs from the desktop around it, as small interfaces
// so that the window layer (or a test) supplies them.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tw::desktop {

// The folder chooser.
class DirectoryAccess {
 public:
  virtual ~DirectoryAccess() = default;
  // The chosen folder's path, or absent when the user cancels.
  virtual std::optional<QString> chooseDirectory() = 0;
};

// Opens a URL (a folder, as a file URL) with its default handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const QUrl& url) = 0;
};

// The cloud service address used when the settings hold none: the key
// "PipwrenCloudBaseURL" of pipwren.ini in appDirectory when it is text, or
// the address this build was configured with.
QString defaultCloudBaseURL(const QString& appDirectory);

// The name under which this computer is shown: the pretty host name, else
// the host name, else "Computer".
QString hostLocalizedName();

}  // namespace tw::desktop
