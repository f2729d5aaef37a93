// The dashboard's look: its palette, fonts, button and field styles, and
// the four symbols it draws. Sizes are device-independent pixels.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace tw::desktop {

namespace palette {
inline const QColor kPage{248, 250, 252};
inline const QColor kInk{15, 23, 42};
inline const QColor kSlate{100, 116, 139};
inline const QColor kMuted{148, 163, 184};
inline const QColor kLine{226, 232, 240};
inline const QColor kMist{241, 245, 249};
inline const QColor kBlue{37, 99, 235};
inline const QColor kBluePale{239, 246, 255};
inline const QColor kIndigo{99, 102, 241};
inline const QColor kEmerald{16, 185, 129};
inline const QColor kGreen{5, 150, 105};
inline const QColor kCyan{6, 182, 212};
inline const QColor kRed{186, 26, 26};
inline const QColor kRedPale{254, 226, 226};
inline const QColor kViolet{124, 58, 237};
inline const QColor kVioletPale{243, 232, 255};
}  // namespace palette

// The text families, named explicitly so that Chinese glyphs take their
// simplified-Chinese shapes.
inline const QString kSansFamily = QStringLiteral("Noto Sans CJK SC");
inline const QString kMonoFamily = QStringLiteral("Noto Sans Mono CJK SC");

// A font of pixelSize device-independent pixels.
QFont dashboardFont(int pixelSize, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// A colour as style sheets write it.
QString cssColor(const QColor& c);

// A label on a rounded background: font, colours, corner radius and padding.
void styleChip(QLabel* label, const QFont& font, const QColor& text, const QColor& fill, int radius, int padX, int padY);
// A label without a background.
void styleText(QLabel* label, const QFont& font, const QColor& text);

enum class DashboardButtonKind { primary, secondary, destructive, outlineDestructive };

// The style of every button except the admin link. The look lives in the
// window's style sheet, keyed by the button's dynamic "kind" property; the
// enabled state comes from the button itself.
struct DashboardButtonStyle {
  bool isEnabled = true;
  DashboardButtonKind kind = DashboardButtonKind::secondary;

  static QString kindName(DashboardButtonKind kind);
  // Sets the "kind" property and re-polishes the widget so that the style
  // sheet picks the change up.
  static void apply(QWidget* widget, DashboardButtonKind kind);
  // The style sheet rules for every kind and state.
  static QString styleSheet();
};

// Text fields share one look; "kind" chooses the path field's monospaced
// variant or the plain sign-in variant.
void applyFieldKind(QWidget* field, const QString& kind);
QString fieldStyleSheet();

// The four symbols: the theme's icon when it has one, else our own drawing.
enum class DashboardSymbol { folder, video, photo, arrowUpRightSquare };
QIcon dashboardIcon(DashboardSymbol symbol, const QColor& color);
// Our own drawing of a symbol, size by size pixels.
QPixmap drawnSymbol(DashboardSymbol symbol, const QColor& color, int size);

// The light appearance for the whole application: Fusion, a light palette
// and the CJK family as the default font.
void applyLightAppearance(QApplication& app);

}  // namespace tw::desktop
