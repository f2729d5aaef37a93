#include "desktop/app/appicon.hpp"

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

QIcon trayIcon(bool engineRunning) {
  const QIcon base = appIcon();
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap = base.pixmap(size, size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal d = size * 0.42;
    p.setPen(QPen(Qt::white, std::max<qreal>(1.0, size / 16.0)));
    p.setBrush(engineRunning ? palette::kEmerald : palette::kMuted);
    p.drawEllipse(QRectF(size - d - 0.5, size - d - 0.5, d, d));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace tw::desktop
