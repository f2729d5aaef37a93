// The dashboard's footer: a dot and a line saying whether the engine runs.
#pragma once

#include <QWidget>

class QLabel;

namespace tw::desktop {

class DotWidget;

class DashboardFooter : public QWidget {
  Q_OBJECT
 public:
  explicit DashboardFooter(QWidget* parent = nullptr);
  void refresh(bool running);

 private:
  DotWidget* dot_;
  QLabel* text_;
  QLabel* right_;
};

}  // namespace tw::desktop
