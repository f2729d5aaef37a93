/*
 * Lays out a fixed-height strip with a dot and a status line on the left and an engine line on the
 * right. The constructor leaves both texts empty and the dot muted, so refresh must run once
 * before the footer says anything; each later call sets all three from the same flag, so they
 * cannot disagree.
 */
#include "desktop/app/dashboardfooter.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/dashboardwidgets.hpp"

namespace tw::desktop {

DashboardFooter::DashboardFooter(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("footer"));
  setFixedHeight(38);
  // A QWidget subclass paints a style sheet's background and border only with this attribute set.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#footer { background-color: rgba(241, 245, 249, 230);"
                               " border-top: 1px solid %1; }")
                    .arg(cssColor(palette::kLine)));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(24, 1, 24, 0);
  layout->setSpacing(8);
  dot_ = new DotWidget(8, palette::kMuted);
  dot_->setObjectName(QStringLiteral("footerDot"));
  text_ = textLabel(QString(), dashboardFont(12), palette::kSlate);
  text_->setObjectName(QStringLiteral("footerText"));
  right_ = textLabel(QString(), dashboardFont(11, QFont::Normal, true), palette::kMuted);
  right_->setObjectName(QStringLiteral("footerEngine"));
  layout->addWidget(dot_, 0, Qt::AlignVCenter);
  layout->addWidget(text_, 0, Qt::AlignVCenter);
  // The stretch takes the spare width and pushes the engine line to the right edge.
  layout->addStretch(1);
  layout->addWidget(right_, 0, Qt::AlignVCenter);
}

void DashboardFooter::refresh(bool running) {
  dot_->setColor(running ? palette::kEmerald : palette::kMuted);
  text_->setText(running ? QStringLiteral("服务正在监听端口并保持同步")
                         : QStringLiteral("服务未启动，手机暂时无法在同 Wi‑Fi 下发现这台电脑"));
  right_->setText(running ? QStringLiteral("雀铃 · Local Engine Running") : QStringLiteral("雀铃 · Local Engine Stopped"));
}

}  // namespace tw::desktop
