/*
 * Gives dashboard cards their common header and value rows. The constructor creates the body
 * layout first, and derived constructors then append to it in display order. addRows builds the
 * row widgets and records each value widget with its row, and showRows later refills those same
 * widgets from the facts without rebuilding anything.
 */
#include "desktop/app/sectioncard.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "desktop/app/dashboardcontrols.hpp"
#include "desktop/app/dashboardstyle.hpp"

namespace tw::desktop {

SectionCard::SectionCard(const QColor& accent, const QString& title, const QString& badge, QWidget* parent)
    : DashboardCard(20, 18, parent) {
  body_ = cardBody(this, 0);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new DotWidget(10, accent), 0, Qt::AlignVCenter);
  header->addWidget(textLabel(title, dashboardFont(16, QFont::Bold), palette::kInk), 0, Qt::AlignVCenter);
  header->addStretch(1);
  if (!badge.isEmpty()) {
    auto* b = textLabel(badge, dashboardFont(11, QFont::DemiBold, true), palette::kMuted);
    b->setObjectName(QStringLiteral("badge"));
    header->addWidget(b, 0, Qt::AlignVCenter);
  }
  body_->addLayout(header);
}

void SectionCard::addRows(std::span<const DashboardRow> rows) {
  auto* list = new QVBoxLayout;
  list->setSpacing(0);
  for (const DashboardRow row : rows) {
    // A divider goes before each row but the first: three rows get two dividers.
    if (list->count() > 0) list->addWidget(divider(palette::kMist));
    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);
    const QString label = rowLabel(row);
    auto* name = textLabel(label, dashboardFont(13, QFont::Medium), palette::kSlate);
    // Labels up to 82 pixels wide share one column, so with the spacing of 12 their values start
    // at 94.
    name->setMinimumWidth(82);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    auto* value = new RowValue;
    value->setObjectName(QStringLiteral("value:") + label);
    layout->addWidget(value, 1, Qt::AlignVCenter);
    list->addWidget(line);
    // The list only borrows the widget; the card owns it through the layout.
    rows_.append({row, value});
  }
  body_->addLayout(list);
}

RowValue* SectionCard::rowValue(DashboardRow row) const {
  for (const auto& [r, value] : rows_) {
    if (r == row) return value;
  }
  return nullptr;
}

void SectionCard::showRows(const DashboardFacts& facts) {
  for (const auto& [row, value] : rows_) value->set(rowContent(row, facts));
}

}  // namespace tw::desktop
