// One upload or cloud task the engine is receiving right now, as its
// loopback transfers endpoint lists it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "desktop/core/desktoperror.hpp"

namespace tw::desktop {

struct EngineTransfer {
  // The most entries a transfers reply is read for; the engine runs far
  // fewer at once (its upload slots and one cloud task).
  static constexpr qsizetype kMaxTransfers = 64;
  // The longest name kept, in characters: a file name's limit on disk.
  static constexpr qsizetype kMaxNameLength = 255;

  qint64 id = 0;
  QString source;  // "lan" or "cloud"
  QString name;    // empty until the engine knows it
  qint64 bytesReceived = 0;
  qint64 size = 0;  // 0 when not known
  QString startedAt;
  double bytesPerSecond = 0;  // 0 until two reads have seen it

  // 0 to 100; 0 when the size is not known.
  int percent() const;
  bool operator==(const EngineTransfer&) const = default;
};

// The transfers endpoint's reply; at most kMaxTransfers entries are kept.
DesktopResult<QList<EngineTransfer>> decodeTransfers(const QByteArray& body);

// "IMG_0001.MOV 42% · 3.1 MB/s": the name (or "文件" before it is known),
// the share received and the rate once known.
QString transferProgressText(const EngineTransfer& transfer);

}  // namespace tw::desktop
