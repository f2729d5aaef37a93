/*
 * Places a hint above the rows of kLanRows and updates both from one DashboardFacts value. The
 * constructor leaves the hint empty, so refresh() must run before it says anything; later calls
 * replace the text in place.
 */
#include "desktop/app/lancard.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "desktop/app/dashboardstyle.hpp"

namespace tw::desktop {

LanCard::LanCard(ServiceDashboardViewModel*, QWidget* parent)
    : SectionCard(palette::kBlue, QStringLiteral("同 Wi‑Fi 同步服务"), QString(), parent) {
  hint_ = textLabel(QString(), dashboardFont(12), palette::kSlate);
  hint_->setObjectName(QStringLiteral("lanHint"));
  hint_->setWordWrap(true);
  body()->addSpacing(6);
  body()->addWidget(hint_);
  body()->addSpacing(8);
  addRows(kLanRows);
}

void LanCard::refresh(const DashboardFacts& facts) {
  hint_->setText(facts.isServiceRunning
                     ? QStringLiteral("手机和这台电脑在同一 Wi‑Fi 下时，可以直接同步到当前保存目录。")
                     : QStringLiteral("启动后，手机才能在同一 Wi‑Fi 下发现并同步到这台电脑。"));
  showRows(facts);
}

}  // namespace tw::desktop
