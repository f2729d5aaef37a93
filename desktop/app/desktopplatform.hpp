// The desktop facilities the view model asks for, on this platform: the
// folder chooser and the opener of folders and addresses.
#pragma once

#include "desktop/core/platform.hpp"

namespace tw::desktop {

// The folder chooser of this platform.
class FileDialogDirectoryAccess : public DirectoryAccess {
 public:
  std::optional<QString> chooseDirectory(const QString& startDirectory) override;
};

// Opens URLs with the desktop's default handler.
class DesktopUrlOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override;
};

}  // namespace tw::desktop
