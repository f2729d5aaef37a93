/*
 * Stacks a slot for arriving transfers above the list of received files, and passes the list's
 * open and show-in-folder requests to the view model. The slot stays empty until showTransfers()
 * is called.
 */
#include "desktop/app/recentcard.hpp"

#include <QVBoxLayout>

#include "desktop/app/recentfileslist.hpp"
#include "desktop/app/transferrow.hpp"

namespace tw::desktop {

RecentCard::RecentCard(ServiceDashboardViewModel* model, QWidget* parent)
    : SectionCard(palette::kCyan, QStringLiteral("最近同步"), QStringLiteral("最新 5 条"), parent) {
  body()->addSpacing(8);
  transferSlot_ = new QVBoxLayout;
  body()->addLayout(transferSlot_);
  files_ = new RecentFilesList;
  files_->setModel(model->recentFiles());
  connect(files_, &RecentFilesList::openFileRequested, model, &ServiceDashboardViewModel::openReceivedFile);
  connect(files_, &RecentFilesList::showInFolderRequested, model, &ServiceDashboardViewModel::showReceivedFileInFolder);
  body()->addWidget(files_);
}

void RecentCard::showTransfers(TransferMonitor* monitor) {
  // A filled slot marks an earlier call; a later monitor is ignored.
  if (transferSlot_->count() > 0) return;
  transferSlot_->addWidget(new TransferRow(monitor));
}

}  // namespace tw::desktop
