// Tests only: photos and videos of every kind the thumbnails handle, made
// here with Qt and Debian's ffmpeg and heif-enc, and broken ones beside
// them. Each picture is red on its left half and blue on its right, so a
// thumbnail shows which way it was turned.
#pragma once

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QString>
#include <QtEndian>

namespace tw::desktop::testing {

inline QImage halves(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, width / 2, height, Qt::red);
  p.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
  return image;
}

// The two halves as a thumbnail shows them, blurred by scaling and
// compression.
inline bool reddish(const QColor& c) { return c.red() > 160 && c.blue() < 100; }
inline bool bluish(const QColor& c) { return c.blue() > 160 && c.red() < 100; }

inline bool runTool(const QString& program, const QStringList& args) {
  QProcess tool;
  tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  tool.setStandardOutputFile(QProcess::nullDevice());
  tool.start(program, args);
  return tool.waitForFinished(60000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A JPEG whose EXIF orientation is 6: stored landscape, shown turned a
// quarter clockwise (its red half on top).
inline bool writeTurnedJpeg(const QString& path, int width, int height) {
  QByteArray jpeg;
  {
    QImageWriter w;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    w.setDevice(&f);
    w.setFormat("jpeg");
    if (!w.write(halves(width, height))) return false;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  jpeg = f.readAll();
  f.close();
  // APP1 "Exif": a big-endian TIFF header and one IFD entry, Orientation
  // (0x0112), SHORT, 1 value: 6.
  const QByteArray tiff = QByteArray::fromHex("4d4d002a00000008" "0001" "011200030000000100060000" "00000000");
  const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
  QByteArray app1 = QByteArray::fromHex("ffe1");
  const quint16 length = qToBigEndian<quint16>(quint16(payload.size() + 2));
  app1 += QByteArray(reinterpret_cast<const char*>(&length), 2) + payload;
  return writeBytes(path, jpeg.left(2) + app1 + jpeg.mid(2));
}

// The CRC-32 of PNG chunks.
inline quint32 pngCrc(const QByteArray& bytes) {
  quint32 crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= quint8(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG that claims 100000 by 100000 pixels (40 GB decoded) in a few bytes.
inline bool writePngBomb(const QString& path) {
  QByteArray png;
  QImage(8, 8, QImage::Format_RGB32).save(path, "png");
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  png = f.readAll();
  f.close();
  // IHDR's width and height at bytes 16..23, its CRC after the 13 data bytes.
  const quint32 side = qToBigEndian<quint32>(100000);
  png.replace(16, 4, reinterpret_cast<const char*>(&side), 4);
  png.replace(20, 4, reinterpret_cast<const char*>(&side), 4);
  const quint32 crc = qToBigEndian<quint32>(pngCrc(png.mid(12, 17)));
  png.replace(29, 4, reinterpret_cast<const char*>(&crc), 4);
  return writeBytes(path, png);
}

}  // namespace tw::desktop::testing
