/*
 * Paints a card and its shadow inside the widget's own rectangle. The constructor reserves room
 * for shadow, border and padding, and paintEvent() draws the shadow first and the white card over
 * it.
 */
#include "desktop/app/dashboardcard.hpp"

#include <QPainter>
#include <QPainterPath>

#include "desktop/app/dashboardstyle.hpp"

namespace tw::desktop {

DashboardCard::DashboardCard(int padding, qreal cornerRadius, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius) {
  // The 1 is the border: a padding of 16 gives 8 + 16 + 1 = 25 on each side.
  const int m = kShadowMargin + padding + 1;
  setContentsMargins(m, m, m, m);
  setAttribute(Qt::WA_TranslucentBackground, false);
}

QRect DashboardCard::cardRect() const { return rect().adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin); }

void DashboardCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards puts the 1-pixel pen on whole pixels, which keeps the border sharp and
  // inside cardRect().
  const QRectF card = QRectF(cardRect()).adjusted(0.5, 0.5, -0.5, -0.5);

  // The shadow: black at 4 % opacity next to the card, fading out over the
  // margin, moved down by 2 pixels.
  p.setPen(Qt::NoPen);
  const int layers = 5;
  for (int i = layers; i >= 1; --i) {
    // Runs from 6 down to 1.2 pixels. The largest layer, moved down by 2, ends exactly at the
    // 8-pixel margin, so nothing is cut off; the layers overlap near the card and make it darker
    // there.
    const qreal grow = i * (kShadowMargin - 2) / static_cast<qreal>(layers);
    p.setBrush(QColor(0, 0, 0, 2));
    p.drawRoundedRect(card.adjusted(-grow, -grow + 2, grow, grow + 2), cornerRadius_ + grow, cornerRadius_ + grow);
  }

  p.setBrush(Qt::white);
  p.setPen(QPen(palette::kLine, 1));
  p.drawRoundedRect(card, cornerRadius_, cornerRadius_);
}

}  // namespace tw::desktop
