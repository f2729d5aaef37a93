// The row of engine actions under the folder card: start, stop, refresh,
// reset the phone binding, open the logs, and the admin page link.
#pragma once

#include <QWidget>

#include "desktop/core/servicedashboardviewmodel.hpp"

class QPushButton;

namespace tw::desktop {

class ActionBar : public QWidget {
  Q_OBJECT
 public:
  explicit ActionBar(ServiceDashboardViewModel* model, QWidget* parent = nullptr);
  void refresh();

 private:
  ServiceDashboardViewModel* model_;
  QPushButton* startButton_;
  QPushButton* stopButton_;
  QPushButton* refreshButton_;
  QPushButton* resetButton_;
  QPushButton* openLogButton_;
  QPushButton* adminLink_;
};

}  // namespace tw::desktop
