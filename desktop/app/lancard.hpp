// The local-network card: a hint that depends on the engine running, and
// the engine's state, name, address, pairing code and bound phone.
#pragma once

#include "desktop/app/sectioncard.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

class QLabel;

namespace tw::desktop {

class LanCard : public SectionCard {
  Q_OBJECT
 public:
  explicit LanCard(ServiceDashboardViewModel* model, QWidget* parent = nullptr);
  void refresh(const DashboardFacts& facts);

 private:
  QLabel* hint_;
};

}  // namespace tw::desktop
