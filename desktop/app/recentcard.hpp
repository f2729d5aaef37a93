// The recent-files card: what is arriving right now (once transfers are
// shown), then the latest received files.
#pragma once

#include "desktop/app/sectioncard.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

class QVBoxLayout;

namespace tw::desktop {

class RecentFilesList;
class TransferMonitor;

class RecentCard : public SectionCard {
  Q_OBJECT
 public:
  explicit RecentCard(ServiceDashboardViewModel* model, QWidget* parent = nullptr);

  RecentFilesList* files() const { return files_; }
  // Shows what monitor reports arriving as the card's first row (once).
  void showTransfers(TransferMonitor* monitor);

 private:
  QVBoxLayout* transferSlot_;
  RecentFilesList* files_;
};

}  // namespace tw::desktop
