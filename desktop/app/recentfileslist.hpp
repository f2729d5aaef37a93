// The recent-files card's list: one row widget per row of a
// RecentFilesModel, or a line saying there are none. Row widgets follow the
// model's row changes one by one, so a row stays the same widget while its
// file stays in the list.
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
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "desktop/core/recentfilesmodel.hpp"

class QFrame;
class QLabel;
class QVBoxLayout;

namespace tw::desktop {

class Thumbnailer;

class RecentFilesList : public QWidget {
  Q_OBJECT
 public:
  // The side of the square a row's thumbnail or symbol takes.
  static constexpr int kPictureSide = 28;

  explicit RecentFilesList(QWidget* parent = nullptr);
  // Shows model's rows from now on (none: the empty line).
  void setModel(RecentFilesModel* model);
  // Rows show thumbnails made by thumbnailer from now on (none: symbols).
  void setThumbnailer(Thumbnailer* thumbnailer);

 signals:
  // file: a stored file inside the engine's folder.
  void openFileRequested(const QString& file);
  void showInFolderRequested(const QString& file);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Every row widget made anew (a new model or thumbnailer).
  void rebuild();
  // The row widget of one entry of the model.
  QWidget* entry(const RecentFilesModel::Entry& entry);
  // The rows in order with dividers between them, or the empty line.
  void arrange();
  void thumbnailFinished(const QString& file, const QString& thumbnail);
  // A square crop of the thumbnail at the picture's size, kept while the
  // thumbnail file stays the same.
  QPixmap picture(const QString& thumbnail);
  static void showPicture(QLabel* icon, const QPixmap& picture);
  void fitRows();

  QVBoxLayout* list_;
  QLabel* empty_;
  QPointer<RecentFilesModel> model_;
  // Parallel to the model's rows.
  QList<QWidget*> rows_;
  QList<QFrame*> dividers_;
  QPointer<Thumbnailer> thumbnailer_;
  QHash<QString, QPixmap> pictures_;
};

}  // namespace tw::desktop
