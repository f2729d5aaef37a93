// The first row of the recent-files card while something is arriving: the
// transfer that began first, with a progress bar, its share and its rate,
// and how many more are arriving with it. Hidden when nothing is.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include "desktop/core/transfermonitor.hpp"

namespace tw::desktop {

class TransferRow : public QWidget {
  Q_OBJECT
 public:
  explicit TransferRow(TransferMonitor* monitor, QWidget* parent = nullptr);

  QLabel* nameLabel() const { return name_; }
  QLabel* detailLabel() const { return detail_; }
  QLabel* percentLabel() const { return percent_; }
  QProgressBar* bar() const { return bar_; }

 private:
  void refresh();

  QPointer<TransferMonitor> monitor_;
  QLabel* name_;
  QLabel* icon_;
  QLabel* percent_;
  QLabel* detail_;
  QProgressBar* bar_;
};

}  // namespace tw::desktop
