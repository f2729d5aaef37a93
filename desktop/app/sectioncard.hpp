// A card of the dashboard's two columns: a header with an accent dot, the
// title and an optional badge, then the card's own content in body(), and
// the dashboard rows it shows (label and value, divided by lines).
#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <span>

#include "desktop/app/dashboardcard.hpp"
#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/dashboardwidgets.hpp"
#include "desktop/core/dashboardrows.hpp"

class QVBoxLayout;

namespace tw::desktop {

class SectionCard : public DashboardCard {
  Q_OBJECT
 public:
  SectionCard(const QColor& accent, const QString& title, const QString& badge, QWidget* parent = nullptr);

  // The value of row; null when the row is not on this card.
  RowValue* rowValue(DashboardRow row) const;
  // Every row of the card shows its value in the state facts describe.
  void showRows(const DashboardFacts& facts);

 protected:
  QVBoxLayout* body() const { return body_; }
  // The rows, separated by dividers, at the end of body().
  void addRows(std::span<const DashboardRow> rows);

 private:
  QVBoxLayout* body_;
  QList<std::pair<DashboardRow, RowValue*>> rows_;
};

}  // namespace tw::desktop
