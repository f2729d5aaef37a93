// The recent-files card's list: the first five received files of the
// engine's status, or a line saying there are none.
//
// Each row shows a square thumbnail of a received photo or video (its
// symbol for other kinds, while the thumbnail is made, and when none can
// be). A click opens the file with its default application; the row's
// context menu also shows it in the file manager. When the row is narrow
// the names keep their room: the time, the size and then the kind's chip
// drop out of every row before a name of a camera's length is elided (in
// the middle; its tooltip has it whole).
#pragma once

#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <optional>

#include "desktop/core/servicestatus.hpp"

class QLabel;
class QVBoxLayout;

namespace tw::desktop {

class Thumbnailer;

class RecentFilesList : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kShown = 5;
  // The side of the square a row's thumbnail or symbol takes.
  static constexpr int kPictureSide = 28;

  explicit RecentFilesList(QWidget* parent = nullptr);
  // Rebuilds the list from status (none: the empty line).
  void setStatus(const std::optional<ServiceStatus>& status);
  // Rows show thumbnails made by thumbnailer from now on (none: symbols).
  void setThumbnailer(Thumbnailer* thumbnailer);

 signals:
  // file: a stored file inside the engine's folder.
  void openFileRequested(const QString& file);
  void showInFolderRequested(const QString& file);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static QStringList shownOf(const std::optional<ServiceStatus>& status);
  QWidget* entry(const ServiceStatus& status, const RecentSyncRecord& record);
  void thumbnailFinished(const QString& file, const QString& thumbnail);
  // A square crop of the thumbnail at the picture's size, kept while the
  // thumbnail file stays the same.
  QPixmap picture(const QString& thumbnail);
  static void showPicture(QLabel* icon, const QPixmap& picture);
  void fitRows();

  QVBoxLayout* list_;
  std::optional<ServiceStatus> status_;
  QStringList shown_;
  QPointer<Thumbnailer> thumbnailer_;
  QHash<QString, QPixmap> pictures_;
};

}  // namespace tw::desktop
