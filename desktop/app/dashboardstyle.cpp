/*
 * Turns the palette and fonts into what Qt draws with: style-sheet text, icons and an application
 * palette. Buttons and fields are styled through a dynamic "kind" property: the apply functions
 * set it and re-polish the widget, and the selectors in the generated sheets match on it, so those
 * sheets must be installed on the widget or an ancestor for a kind to show. Labels instead get a
 * sheet of their own. Symbols are drawn here at several sizes and serve as fallback for the icon
 * theme.
 */
#include "desktop/app/dashboardstyle.hpp"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace tw::desktop {

// HexRgb drops the alpha channel: kBlue (37, 99, 235) becomes "#2563eb".
QString cssColor(const QColor& c) { return c.name(QColor::HexRgb); }

namespace {

// Style-sheet text for a font of pixelSize device-independent pixels.
QString fontRule(const QFont& font) {
  // pixelSize() is -1 for a font sized in points, so the font passed in must be sized in pixels,
  // as dashboardFont does.
  return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: %3;")
      .arg(font.family())
      .arg(font.pixelSize())
      .arg(font.weight());
}

// A colour as it looks at 72 % opacity (a pressed button).
QString pressed(const QColor& c) {
  // Alpha is on the 0 to 255 scale here: 184 / 255 is about 0.72. The alpha of c itself is
  // ignored.
  return QStringLiteral("rgba(%1, %2, %3, 184)").arg(c.red()).arg(c.green()).arg(c.blue());
}

struct ButtonColors {
  QColor text;
  QColor fill;
  QColor border;
};

// These are the resting colours. styleSheet() derives the pressed state from them, while the
// disabled state uses one muted set for all kinds.
ButtonColors colorsOf(DashboardButtonKind kind) {
  switch (kind) {
    case DashboardButtonKind::primary:
      return {Qt::white, palette::kBlue, palette::kBlue};
    case DashboardButtonKind::secondary:
      return {QColor(51, 65, 85), Qt::white, palette::kLine};
    case DashboardButtonKind::destructive:
      return {QColor(225, 29, 72), QColor(255, 241, 242), QColor(254, 205, 211)};
    case DashboardButtonKind::outlineDestructive:
      return {QColor(225, 29, 72), Qt::white, QColor(254, 205, 211)};
  }
  return {};
}

// Property selectors are evaluated when a widget is polished, so changing "kind" alone would leave
// the old look in place.
void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace

QFont dashboardFont(int pixelSize, QFont::Weight weight, bool monospaced) {
  QFont font(monospaced ? kMonoFamily : kSansFamily);
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  // The hint lets Qt pick another fixed-width font when the named family is not installed.
  if (monospaced) font.setStyleHint(QFont::Monospace);
  return font;
}

// Both apply() and the selectors in styleSheet() take the name from here, so the property value
// and the sheet cannot drift apart.
QString DashboardButtonStyle::kindName(DashboardButtonKind kind) {
  switch (kind) {
    case DashboardButtonKind::primary:
      return QStringLiteral("primary");
    case DashboardButtonKind::secondary:
      return QStringLiteral("secondary");
    case DashboardButtonKind::destructive:
      return QStringLiteral("destructive");
    case DashboardButtonKind::outlineDestructive:
      return QStringLiteral("outlineDestructive");
  }
  return {};
}

void DashboardButtonStyle::apply(QWidget* widget, DashboardButtonKind kind) {
  widget->setProperty("kind", kindName(kind));
  repolish(widget);
}

QString DashboardButtonStyle::styleSheet() {
  // This base rule also serves buttons whose kind has no rule below, such as "link", unless
  // another sheet overrides it.
  QString sheet = QStringLiteral(
                      "QPushButton { font-family: \"%1\"; font-size: 13px; font-weight: 600; padding: 8px 14px;"
                      " border-radius: 9px; border: 1px solid %2; }\n"
                      "QPushButton:focus { border: 2px solid %3; padding: 7px 13px; }\n")
                      .arg(kSansFamily, cssColor(palette::kLine), cssColor(palette::kBlue));
  // A new kind must be added to this list as well as to both switches; otherwise its buttons show
  // only the base rule.
  for (auto kind : {DashboardButtonKind::primary, DashboardButtonKind::secondary, DashboardButtonKind::destructive,
                    DashboardButtonKind::outlineDestructive}) {
    const ButtonColors c = colorsOf(kind);
    const QString sel = QStringLiteral("QPushButton[kind=\"%1\"]").arg(kindName(kind));
    // This selector is as specific as the general QPushButton:focus rule and comes later, so its
    // border-color would win over the ring's colour. That is why each kind gets its own focus
    // rule, placed last so that it also beats the pressed border.
    sheet += QStringLiteral("%1 { color: %2; background-color: %3; border-color: %4; }\n")
                 .arg(sel, cssColor(c.text), cssColor(c.fill), cssColor(c.border));
    sheet += QStringLiteral("%1:pressed { color: %2; background-color: %3; border-color: %4; }\n")
                 .arg(sel, pressed(c.text), pressed(c.fill), pressed(c.border));
    sheet += QStringLiteral("%1:disabled { color: %2; background-color: %3; border-color: %4; }\n")
                 .arg(sel, cssColor(palette::kMuted), cssColor(palette::kMist), cssColor(palette::kLine));
    // Keyboard focus: a 2-pixel ring (ink on the blue primary fill, blue on
    // the others); the padding gives back the extra pixel, so nothing moves.
    sheet += QStringLiteral("%1:focus { border: 2px solid %2; padding: 7px 13px; }\n")
                 .arg(sel, cssColor(kind == DashboardButtonKind::primary ? palette::kInk : palette::kBlue));
  }
  return sheet;
}

void applyFieldKind(QWidget* field, const QString& kind) {
  field->setProperty("kind", kind);
  repolish(field);
}

QString fieldStyleSheet() {
  // Border plus padding stays constant on focus: 1 + 9 = 2 + 8 vertically and 1 + 12 = 2 + 11
  // horizontally. The path variant has 1 + 8 vertically, so the general focus padding would make
  // it grow by a pixel on each side; its own focus rule, 2 + 7, has to come last to prevent that.
  return QStringLiteral(
             "QLineEdit { font-family: \"%1\"; font-size: 13px; color: %3; background-color: %4;"
             " border: 1px solid %5; border-radius: 9px; padding: 9px 12px;"
             " selection-background-color: %6; }\n"
             "QLineEdit[kind=\"path\"] { font-family: \"%2\"; padding: 8px 12px; }\n"
             "QLineEdit:disabled { color: %7; }\n"
             "QLineEdit:focus { border: 2px solid %6; padding: 8px 11px; }\n"
             "QLineEdit[kind=\"path\"]:focus { padding: 7px 11px; }\n")
      .arg(kSansFamily, kMonoFamily, cssColor(palette::kInk), cssColor(palette::kPage), cssColor(palette::kLine),
           cssColor(palette::kBlue), cssColor(palette::kSlate));
}

QPixmap drawnSymbol(DashboardSymbol symbol, const QColor& color, int size) {
  QPixmap pixmap(size, size);
  // A new pixmap's content is undefined until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // All shapes below are given on a 16 by 16 grid with y growing downwards. The pen scales along:
  // at size 24 the factor is 1.5, and the 1.4 line becomes 2.1 pixels wide.
  p.scale(size / 16.0, size / 16.0);
  QPen pen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (symbol) {
    case DashboardSymbol::folder: {
      QPainterPath path;
      path.moveTo(1.5, 4);
      path.lineTo(1.5, 12.5);
      path.quadTo(1.5, 13.5, 2.5, 13.5);
      path.lineTo(13.5, 13.5);
      path.quadTo(14.5, 13.5, 14.5, 12.5);
      path.lineTo(14.5, 5.5);
      path.quadTo(14.5, 4.5, 13.5, 4.5);
      path.lineTo(7.5, 4.5);
      // The top edge climbs from y 4.5 to 2.5 here, which makes the tab at the upper left.
      path.lineTo(6, 2.5);
      path.lineTo(2.5, 2.5);
      path.quadTo(1.5, 2.5, 1.5, 3.5);
      p.drawPath(path);
      p.drawLine(QPointF(1.5, 6.5), QPointF(14.5, 6.5));
      break;
    }
    case DashboardSymbol::video: {
      p.drawRoundedRect(QRectF(1.5, 4, 9, 8), 1.5, 1.5);
      QPolygonF lens;
      // The lens starts at x 10.5, the right edge of the body (1.5 + 9), and widens from 2 units
      // there to 6.4 at its far side.
      lens << QPointF(10.5, 7) << QPointF(14.5, 4.8) << QPointF(14.5, 11.2) << QPointF(10.5, 9);
      p.drawPolygon(lens);
      break;
    }
    case DashboardSymbol::photo: {
      p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 1.5, 1.5);
      p.drawEllipse(QPointF(5.5, 6.2), 1.3, 1.3);
      QPolygonF hills;
      hills << QPointF(2, 12.5) << QPointF(6.5, 8.5) << QPointF(9, 10.5) << QPointF(11, 8.8) << QPointF(14, 11.5);
      p.drawPolyline(hills);
      break;
    }
    case DashboardSymbol::arrowUpRightSquare: {
      p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2.5, 2.5);
      p.drawLine(QPointF(5.5, 10.5), QPointF(10.5, 5.5));
      p.drawLine(QPointF(6.5, 5.5), QPointF(10.5, 5.5));
      p.drawLine(QPointF(10.5, 5.5), QPointF(10.5, 9.5));
      break;
    }
  }
  return pixmap;
}

QIcon dashboardIcon(DashboardSymbol symbol, const QColor& color) {
  QIcon fallback;
  // QIcon scales pixmaps down but not up, so several sizes keep the icon sharp and large enough
  // where bigger ones are asked for.
  for (int size : {16, 18, 24, 32, 48}) fallback.addPixmap(drawnSymbol(symbol, color, size));
  switch (symbol) {
    case DashboardSymbol::folder:
      // A theme icon keeps its own colours; the color argument reaches only the fallback drawing.
      return QIcon::fromTheme(QStringLiteral("folder"), fallback);
    case DashboardSymbol::video:
      return QIcon::fromTheme(QStringLiteral("video-x-generic"), fallback);
    case DashboardSymbol::photo:
      return QIcon::fromTheme(QStringLiteral("image-x-generic"), fallback);
    case DashboardSymbol::arrowUpRightSquare:
      return QIcon::fromTheme(QStringLiteral("external-link"), fallback);
  }
  return fallback;
}

void applyLightAppearance(QApplication& app) {
  // The style is set before the palette because changing the style can reset the application's
  // palette. If Fusion cannot be created, the current style stays and the palette still applies.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  QPalette light;
  light.setColor(QPalette::Window, palette::kPage);
  light.setColor(QPalette::WindowText, palette::kInk);
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::AlternateBase, palette::kMist);
  light.setColor(QPalette::Text, palette::kInk);
  light.setColor(QPalette::PlaceholderText, palette::kMuted);
  light.setColor(QPalette::Button, Qt::white);
  light.setColor(QPalette::ButtonText, palette::kInk);
  light.setColor(QPalette::Highlight, palette::kBlue);
  light.setColor(QPalette::HighlightedText, Qt::white);
  light.setColor(QPalette::ToolTipBase, Qt::white);
  light.setColor(QPalette::ToolTipText, palette::kInk);
  light.setColor(QPalette::Link, palette::kBlue);
  // setColor without a group writes the active, inactive and disabled groups alike, so the
  // disabled text colours have to be overridden afterwards.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    light.setColor(QPalette::Disabled, role, palette::kMuted);
  }
  app.setPalette(light);
  app.setFont(dashboardFont(13));
}

// A label on a rounded background: font, colours, corner radius and padding.
void styleChip(QLabel* label, const QFont& font, const QColor& text, const QColor& fill, int radius, int padX, int padY) {
  label->setFont(font);
  // Style sheets write vertical padding first, hence padY before padX: a call with padX 8 and padY
  // 3 gives "padding: 3px 8px".
  label->setStyleSheet(QStringLiteral("QLabel { %1 color: %2; background-color: %3; border-radius: %4px; padding: %5px %6px; }")
                           .arg(fontRule(font), cssColor(text), cssColor(fill))
                           .arg(radius)
                           .arg(padY)
                           .arg(padX));
  // Polish now so that the size hint the layout reads includes the padding.
  label->ensurePolished();
  // Tells the parent layout that the size hint may have changed.
  label->updateGeometry();
}

// A label without a background.
void styleText(QLabel* label, const QFont& font, const QColor& text) {
  label->setFont(font);
  // This replaces the label's whole sheet, so a label that was a chip loses its background and
  // padding here.
  label->setStyleSheet(QStringLiteral("QLabel { %1 color: %2; }").arg(fontRule(font), cssColor(text)));
}

}  // namespace tw::desktop
