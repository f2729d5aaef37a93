// The target folder card: the folder's path (editable while the engine is
// stopped), choosing a folder and opening it.
#pragma once

#include "desktop/app/dashboardcard.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

class QLineEdit;
class QPushButton;

namespace tw::desktop {

class FolderCard : public DashboardCard {
  Q_OBJECT
 public:
  explicit FolderCard(ServiceDashboardViewModel* model, QWidget* parent = nullptr);
  void refresh();

 private:
  ServiceDashboardViewModel* model_;
  QLineEdit* targetField_;
  QPushButton* chooseButton_;
  QPushButton* openButton_;
};

}  // namespace tw::desktop
