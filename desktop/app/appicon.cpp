#include "desktop/app/appicon.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "desktop/app/dashboardstyle.hpp"

namespace tw::desktop {

namespace {

// A blue rounded square holding a white arrow coming down into a tray.
QPixmap drawnIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(palette::kBlue);
  p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
  QPen pen(Qt::white, std::max<qreal>(1.5, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(s * 0.5, s * 0.2), QPointF(s * 0.5, s * 0.58));
  QPainterPath head;
  head.moveTo(s * 0.33, s * 0.43);
  head.lineTo(s * 0.5, s * 0.6);
  head.lineTo(s * 0.67, s * 0.43);
  p.drawPath(head);
  QPainterPath tray;
  tray.moveTo(s * 0.22, s * 0.6);
  tray.lineTo(s * 0.22, s * 0.78);
  tray.lineTo(s * 0.78, s * 0.78);
  tray.lineTo(s * 0.78, s * 0.6);
  p.drawPath(tray);
  return pixmap;
}

QIcon drawnAppIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(drawnIcon(size));
  return icon;
}

}  // namespace

QIcon appIcon() { return QIcon::fromTheme(QStringLiteral("org.tidewell.Pipwren"), drawnAppIcon()); }

namespace {

// The app icon with its status dot, drawn for whatever size it is asked
// for. A tray slot need not be square (22x26 is common): the icon is the
// largest square that fits, centred, with the dot inside it, so that
// nothing is cut off whatever size the tray host picks.
class TrayIconEngine : public QIconEngine {
 public:
  explicit TrayIconEngine(bool engineRunning) : running_(engineRunning), base_(appIcon()) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const int side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    const QRect whole(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
    const QRectF square(whole);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // The base icon at this size or the nearest it has, scaled into the square.
    painter->drawPixmap(whole, base_.pixmap(QSize(side, side), mode, state));
    const qreal pen = std::max<qreal>(1.0, side / 16.0);
    const qreal d = side * 0.42;
    painter->setPen(QPen(Qt::white, pen));
    painter->setBrush(running_ ? palette::kEmerald : palette::kMuted);
    // The outline's outer half stays inside the square too.
    const QPointF end = square.bottomRight();
    painter->drawEllipse(QRectF(end.x() - d - pen / 2, end.y() - d - pen / 2, d, d));
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  // The sizes offered to a tray host that asks for a list (StatusNotifierItem).
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (int size : {16, 22, 24, 32, 48, 64}) sizes.append(QSize(size, size));
    return sizes;
  }

  QIconEngine* clone() const override { return new TrayIconEngine(*this); }
  QString key() const override { return QStringLiteral("pipwren-tray"); }

 private:
  bool running_;
  QIcon base_;
};

}  // namespace

QIcon trayIcon(bool engineRunning) { return QIcon(new TrayIconEngine(engineRunning)); }

}  // namespace tw::desktop
