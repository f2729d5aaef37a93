/*
 * Decodes the engine's transfers reply into a bounded list and words one entry's progress for
 * display.
 */
#include "desktop/core/enginetransfer.hpp"

#include <QLocale>

#include <algorithm>

#include "desktop/core/servicestatus.hpp"

namespace tw::desktop {

int EngineTransfer::percent() const {
  if (size <= 0) return 0;
  // Received bytes are clamped to the size and the division rounds down: 1 of 3 bytes gives 33,
  // and 5 of 3 gives 100.
  const qint64 got = std::clamp<qint64>(bytesReceived, 0, size);
  return static_cast<int>(got * 100 / size);
}

DesktopResult<QList<EngineTransfer>> decodeTransfers(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(const auto reader, JsonReader::parse(body));
  TW_DESKTOP_ASSIGN_OR_RETURN(const auto items, reader.optionalObjectArray(QStringLiteral("transfers")));
  QList<EngineTransfer> out;
  // An absent list decodes as no transfers, but an entry with a missing or malformed required
  // field fails the whole reply, not just that entry.
  for (const JsonReader& item : items.value_or(QList<JsonReader>{})) {
    // Checked before decoding, so the fields of entries past the 64th are not looked at.
    if (out.size() >= EngineTransfer::kMaxTransfers) break;
    TW_DESKTOP_ASSIGN_OR_RETURN(const auto id, item.requiredInteger(QStringLiteral("id")));
    TW_DESKTOP_ASSIGN_OR_RETURN(auto source, item.requiredString(QStringLiteral("source")));
    TW_DESKTOP_ASSIGN_OR_RETURN(const auto name, item.requiredString(QStringLiteral("name")));
    TW_DESKTOP_ASSIGN_OR_RETURN(const auto received, item.requiredInteger(QStringLiteral("bytes_received")));
    TW_DESKTOP_ASSIGN_OR_RETURN(const auto size, item.requiredInteger(QStringLiteral("size")));
    TW_DESKTOP_ASSIGN_OR_RETURN(const auto started, item.optionalString(QStringLiteral("started_at")));
    EngineTransfer t;
    t.id = id;
    t.source = std::move(source);
    t.name = name.left(EngineTransfer::kMaxNameLength);
    // Negative counts become 0, which for size means not known.
    t.bytesReceived = std::max<qint64>(received, 0);
    t.size = std::max<qint64>(size, 0);
    t.startedAt = started.value_or(QString());
    out.append(std::move(t));
  }
  return out;
}

QString transferProgressText(const EngineTransfer& t) {
  QString text = t.name.isEmpty() ? QStringLiteral("文件") : t.name;
  if (t.size > 0) text += u' ' + QString::number(t.percent()) + u'%';
  if (t.bytesPerSecond > 0) {
    // The C locale keeps a decimal point whatever the user's locale: 3100000 gives 3.1 MB/s.
    const QLocale c = QLocale::c();
    text += QStringLiteral(" · ") +
            c.formattedDataSize(static_cast<qint64>(t.bytesPerSecond), 1, QLocale::DataSizeSIFormat) +
            QStringLiteral("/s");
  }
  return text;
}

}  // namespace tw::desktop
