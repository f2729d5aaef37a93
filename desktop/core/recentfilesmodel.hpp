// The recent-files card's rows: the first few received files of the
// engine's status, as a list model.
//
// Rows are kept by what identifies a file (keyOf), not replaced wholesale:
// a status read that brings nothing new changes no row and emits nothing,
// a new file is one inserted row, a file that left the list one removed
// row, and a row whose file is the same but whose shown values changed one
// dataChanged. Views can therefore keep their row widgets (and a row under
// the pointer or with its menu open) across status reads.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <optional>

#include "desktop/core/servicestatus.hpp"

namespace tw::desktop {

class RecentFilesModel : public QAbstractListModel {
  Q_OBJECT
 public:
  // The rows shown; the engine lists a few more.
  static constexpr int kShown = 5;

  enum Role {
    // Qt::DisplayRole: the original file name.
    mediaTypeRole = Qt::UserRole + 1,
    fileSizeRole,
    syncedAtRole,
    // The stored file on this computer (storedFileOf); empty when unknown.
    storedFileRole,
  };

  struct Entry {
    RecentSyncRecord record;
    std::optional<QString> file;
    bool operator==(const Entry&) const = default;
  };

  explicit RecentFilesModel(QObject* parent = nullptr);

  // Brings the rows in line with status (none: no rows), with the fewest
  // row changes.
  void setStatus(const std::optional<ServiceStatus>& status);

  const Entry& entry(int row) const { return rows_.at(row); }

  // What identifies a file: where the engine stored it, or, in a reply
  // without stored paths, its name, size and arrival time.
  static QString keyOf(const RecentSyncRecord& record);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  QList<Entry> rows_;
};

}  // namespace tw::desktop
