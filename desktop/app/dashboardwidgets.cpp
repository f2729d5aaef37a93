/*
 * Provides the small widgets that cards and rows are assembled from. The plain label, divider and
 * dot take their colour from a palette or a member, while RowValue restyles its label with a style
 * sheet for each ValueStyle. RowValue remembers the last style, so updates that change only the
 * text skip the restyling.
 */
#include "desktop/app/dashboardwidgets.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>

#include "desktop/app/dashboardstyle.hpp"

namespace tw::desktop {

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
  return label;
}

QFrame* divider(const QColor& color, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  // A child widget does not paint its Window colour by itself; without this the line would be
  // invisible.
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, color);
  line->setPalette(p);
  return line;
}

DotWidget::DotWidget(int diameter, QColor color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
  setFixedSize(diameter, diameter);
}

void DotWidget::setColor(const QColor& color) {
  // An unchanged colour causes no repaint, so callers may set it as often as they like.
  if (color_ == color) return;
  color_ = color;
  update();
}

void DotWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(QRectF(rect()));
}

// A minimum width of 0 lets a layout shrink the label below its text's width; paintEvent then
// shortens what is drawn.
QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  const QRect area = contentsRect();
  // Eliding in the middle keeps both the start and the end readable. text() still returns the full
  // string, and the cut is recomputed at each paint for the current width.
  p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()));
}

RowValue::RowValue(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  dot_ = new DotWidget(8, palette::kEmerald, this);
  label_ = new QLabel(this);
  layout->addWidget(dot_, 0, Qt::AlignVCenter);
  layout->addWidget(label_, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  dot_->hide();
}

void RowValue::set(const RowContent& content) {
  const auto& [text, style] = content;
  // The text goes in after the style, so that the label measures it with
  // the style's font and padding.
  if (styled_ && style == style_) {
    label_->setText(text);
    return;
  }
  // style_ starts as plain, so without this flag a first plain value would take the shortcut above
  // and never get its font and colour.
  styled_ = true;
  style_ = style;
  dot_->setVisible(style == ValueStyle::running);
  // Addresses can be selected with the mouse for copying; the flag is reset for other styles
  // because the same label is reused.
  label_->setTextInteractionFlags(style == ValueStyle::address ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  switch (style) {
    case ValueStyle::plain:
      styleText(label_, dashboardFont(13, QFont::Medium), palette::kInk);
      break;
    case ValueStyle::green:
    case ValueStyle::running:
      styleText(label_, dashboardFont(13, QFont::DemiBold), palette::kGreen);
      break;
    case ValueStyle::time:
      styleChip(label_, dashboardFont(13), palette::kSlate, palette::kMist, 6, 8, 3);
      break;
    case ValueStyle::failedTime:
      styleChip(label_, dashboardFont(13), palette::kRed, palette::kRedPale, 6, 8, 3);
      break;
    case ValueStyle::address:
      styleChip(label_, dashboardFont(13, QFont::DemiBold), palette::kBlue, palette::kBluePale, 6, 8, 3);
      break;
    case ValueStyle::code: {
      QFont font = dashboardFont(13, QFont::Bold);
      font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
      styleChip(label_, font, palette::kInk, palette::kMist, 6, 9, 3);
      // Letter spacing has no style-sheet property; the widget font carries it.
      label_->setFont(font);
      break;
    }
    case ValueStyle::chip:
      styleChip(label_, dashboardFont(13, QFont::Medium), palette::kSlate, palette::kMist, 7, 8, 5);
      break;
  }
  // QLabel ignores a text equal to its current one, so clearing first forces a new measurement
  // when only the style changed.
  label_->clear();
  label_->setText(text);
}

}  // namespace tw::desktop
