// The dashboard's small widgets: a dot, a label that elides, a row's value
// and the plain labels and dividers the cards are made of.
#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

#include "desktop/core/dashboardrows.hpp"

class QFrame;

namespace tw::desktop {

// A label in font and color, without a style sheet.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

// A one-pixel horizontal line.
QFrame* divider(const QColor& color, QWidget* parent = nullptr);

// A filled circle.
class DotWidget : public QWidget {
 public:
  DotWidget(int diameter, QColor color, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  const QColor& color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// One line of text cut short with an ellipsis when it does not fit.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A row value: an optional dot and a label styled by ValueStyle.
class RowValue : public QWidget {
 public:
  explicit RowValue(QWidget* parent = nullptr);
  void set(const RowContent& content);
  QLabel* label() const { return label_; }
  DotWidget* dot() const { return dot_; }
  ValueStyle style() const { return style_; }

 private:
  DotWidget* dot_;
  QLabel* label_;
  ValueStyle style_ = ValueStyle::plain;
  bool styled_ = false;
};

}  // namespace tw::desktop
