/*
 * Fills a section card with the summary rows and a button that has the view model start a library
 * check. The model is used only for that button; the values come from the facts passed to refresh.
 */
#include "desktop/app/summarycard.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/app/dashboardcontrols.hpp"

namespace tw::desktop {

SummaryCard::SummaryCard(ServiceDashboardViewModel* model, QWidget* parent)
    : SectionCard(palette::kEmerald, QStringLiteral("同步概况"), QStringLiteral("STATUS · SYNCED"), parent) {
  body()->addSpacing(8);
  addRows(kSummaryRows);
  auto* checkButton =
      makeButton(QStringLiteral("立即校验资料库"), DashboardButtonKind::secondary, QStringLiteral("libraryCheckButton"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(checkButton);
  buttons->addStretch(1);
  body()->addSpacing(8);
  body()->addLayout(buttons);
  actOnClick(checkButton, model, [model] { model->startLibraryCheck(); });
}

}  // namespace tw::desktop
