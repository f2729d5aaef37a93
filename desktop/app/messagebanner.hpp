// The message line at the top of the dashboard: the view model's message
// (with a way to dismiss it) and the notice that the sign-in is kept for
// this run only. Hidden when there is neither.
#pragma once

#include <QWidget>

#include "desktop/core/servicedashboardviewmodel.hpp"

class QLabel;
class QPushButton;

namespace tw::desktop {

class MessageBanner : public QWidget {
  Q_OBJECT
 public:
  explicit MessageBanner(ServiceDashboardViewModel* model, QWidget* parent = nullptr);
  void refresh();

 private:
  ServiceDashboardViewModel* model_;
  QLabel* text_;
  QPushButton* dismissButton_;
};

}  // namespace tw::desktop
