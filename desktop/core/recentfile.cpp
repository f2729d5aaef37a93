/*
 * Decides from path text alone, without touching the disk, whether a recent file lies inside the
 * target folder, and from the media type's prefix which thumbnail it gets.
 */
#include "desktop/core/recentfile.hpp"

#include <QDir>

namespace tw::desktop {

std::optional<QString> storedFileOf(const ServiceStatus& status, const RecentSyncRecord& record) {
  if (record.storedPath.isEmpty() || status.targetDir.isEmpty()) return std::nullopt;
  if (!QDir::isAbsolutePath(record.storedPath) || !QDir::isAbsolutePath(status.targetDir)) return std::nullopt;
  const QString file = QDir::cleanPath(record.storedPath);
  QString folder = QDir::cleanPath(status.targetDir);
  // The closing slash keeps /data/inbox/a.jpg out of /data/in. cleanPath has already resolved any
  // "..".
  if (!folder.endsWith(u'/')) folder += u'/';
  if (!file.startsWith(folder) || file.size() == folder.size()) return std::nullopt;
  return file;
}

std::optional<ThumbnailKind> thumbnailKindOf(const QString& mediaType) {
  if (mediaType.startsWith(QStringLiteral("image/"), Qt::CaseInsensitive)) return ThumbnailKind::image;
  if (mediaType.startsWith(QStringLiteral("video/"), Qt::CaseInsensitive)) return ThumbnailKind::video;
  return std::nullopt;
}

}  // namespace tw::desktop
