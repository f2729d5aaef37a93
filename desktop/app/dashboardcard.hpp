// The dashboard's card: a white rounded rectangle with a 1-pixel border in
// the line colour and a soft shadow, painted by the widget itself so that
// offscreen renders look like the screen. The shadow is drawn inside the
// widget's own margin (kShadowMargin on every side); layouts around cards
// subtract it from their spacing.
#pragma once

#include <QColor>
#include <QWidget>

namespace tw::desktop {

class DashboardCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kShadowMargin = 8;

  // padding: the space between the border and the content.
  DashboardCard(int padding, qreal cornerRadius, QWidget* parent = nullptr);

  // The card's visible rectangle (border included), in widget coordinates.
  QRect cardRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal cornerRadius_;
};

}  // namespace tw::desktop
