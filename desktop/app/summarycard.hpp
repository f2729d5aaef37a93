// The summary card: the counts of received files, the latest arrival, the
// library check's state and the button that starts a check.
#pragma once

#include "desktop/app/sectioncard.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

namespace tw::desktop {

class SummaryCard : public SectionCard {
  Q_OBJECT
 public:
  explicit SummaryCard(ServiceDashboardViewModel* model, QWidget* parent = nullptr);
  void refresh(const DashboardFacts& facts) { showRows(facts); }
};

}  // namespace tw::desktop
