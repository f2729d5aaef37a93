/*
 * Shows the folder chooser as a blocking dialog and hands URLs to the desktop's own handler. A
 * cancelled dialog and an empty selection both come back as nullopt, so a returned path is never
 * empty.
 */
#include "desktop/app/desktopplatform.hpp"

#include <QDesktopServices>
#include <QFileDialog>

namespace tw::desktop {

std::optional<QString> FileDialogDirectoryAccess::chooseDirectory(const QString& startDirectory) {
  QFileDialog dialog(nullptr, QStringLiteral("请选择照片和视频保存目录"), startDirectory);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // With ReadOnly off, the dialog lets the user create a folder while choosing.
  dialog.setOption(QFileDialog::ReadOnly, false);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("选择"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return chosen.front();
}

bool DesktopUrlOpener::open(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace tw::desktop
