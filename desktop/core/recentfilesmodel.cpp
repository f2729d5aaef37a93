#include "desktop/core/recentfilesmodel.hpp"

#include <QSet>

#include "desktop/core/recentfile.hpp"

namespace tw::desktop {

RecentFilesModel::RecentFilesModel(QObject* parent) : QAbstractListModel(parent) {}

QString RecentFilesModel::keyOf(const RecentSyncRecord& record) {
  if (!record.storedPath.isEmpty()) return u'/' + record.storedPath;
  // A name holds no line feed as the engine stores it; the separator keeps
  // the three apart all the same.
  return record.originalFilename + u'\n' + QString::number(record.fileSize) + u'\n' + record.syncedAt;
}

void RecentFilesModel::setStatus(const std::optional<ServiceStatus>& status) {
  QList<Entry> fresh;
  if (status) {
    for (const RecentSyncRecord& record : status->recentSyncs.mid(0, kShown)) {
      fresh.append(Entry{record, storedFileOf(*status, record)});
    }
  }
  QSet<QString> freshKeys;
  for (const Entry& e : fresh) freshKeys.insert(keyOf(e.record));

  // Files that left the list, from the bottom so that the rows above keep
  // their numbers.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (freshKeys.contains(keyOf(rows_[i].record))) continue;
    beginRemoveRows({}, i, i);
    rows_.removeAt(i);
    endRemoveRows();
  }
  // Then row by row: the file already there (moved up if it is further
  // down), or a new one inserted.
  for (int i = 0; i < fresh.size(); ++i) {
    const QString key = keyOf(fresh[i].record);
    int at = -1;
    for (int j = i; j < rows_.size(); ++j) {
      if (keyOf(rows_[j].record) == key) {
        at = j;
        break;
      }
    }
    if (at < 0) {
      beginInsertRows({}, i, i);
      rows_.insert(i, fresh[i]);
      endInsertRows();
      continue;
    }
    if (at != i) {
      beginMoveRows({}, at, at, {}, i);
      rows_.move(at, i);
      endMoveRows();
    }
    if (rows_[i] != fresh[i]) {
      rows_[i] = fresh[i];
      emit dataChanged(index(i), index(i));
    }
  }
  // Rows left over (a key listed twice before and once now).
  if (rows_.size() > fresh.size()) {
    beginRemoveRows({}, static_cast<int>(fresh.size()), static_cast<int>(rows_.size()) - 1);
    rows_.resize(fresh.size());
    endRemoveRows();
  }
}

int RecentFilesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RecentFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const Entry& e = rows_[index.row()];
  switch (role) {
    case Qt::DisplayRole: return e.record.originalFilename;
    case mediaTypeRole: return e.record.mediaType;
    case fileSizeRole: return e.record.fileSize;
    case syncedAtRole: return e.record.syncedAt;
    case storedFileRole: return e.file.value_or(QString());
    default: return {};
  }
}

QHash<int, QByteArray> RecentFilesModel::roleNames() const {
  return {{Qt::DisplayRole, "originalFilename"},
          {mediaTypeRole, "mediaType"},
          {fileSizeRole, "fileSize"},
          {syncedAtRole, "syncedAt"},
          {storedFileRole, "storedFile"}};
}

}  // namespace tw::desktop
