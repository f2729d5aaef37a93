/*
 * Shows a model's entries as row widgets, kept in rows_ in the model's order. Model signals change
 * rows_ in part or through rebuild(), and arrange() then lays the rows out with dividers between
 * them. entry() builds a row and takes its picture from the thumbnailer's cache or requests it;
 * the answer arrives in thumbnailFinished(), which finds rows by their stored path. Rows are plain
 * widgets, so eventFilter() handles their clicks and resizes, and fitRows() chooses the columns
 * they show.
 */
#include "desktop/app/recentfileslist.hpp"

#include <QAction>
#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/dashboardwidgets.hpp"
#include "desktop/core/dashboardrows.hpp"
#include "desktop/core/recentfile.hpp"
#include "desktop/thumbnails/thumbnailer.hpp"

namespace tw::desktop {

namespace {

// Set on a row whose entry has a file. eventFilter() and thumbnailFinished() read it; on other
// rows it reads as an empty string.
const char kFileProperty[] = "storedFile";
// Pictures kept in memory; the list shows five.
constexpr qsizetype kMaxPictures = 32;
constexpr int kPictureRadius = 5;
// The longest name the other columns make room for: a camera's name with
// its date and time, as phones write them.
constexpr char kLongestCameraName[] = "IMG_20240501_123456.HEIC";

// The parts a narrow row gives up for its name, first to last.
const QStringList kDropOrder{QStringLiteral("syncedAt"), QStringLiteral("size"), QStringLiteral("typeChip")};

}  // namespace

RecentFilesList::RecentFilesList(QWidget* parent) : QWidget(parent), list_(new QVBoxLayout(this)) {
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
  empty_ = textLabel(QStringLiteral("暂无同步记录"), dashboardFont(13), palette::kSlate, this);
  empty_->setObjectName(QStringLiteral("recentEmpty"));
  empty_->setContentsMargins(0, 8, 0, 8);
  arrange();
}

void RecentFilesList::setModel(RecentFilesModel* model) {
  // Dropping the old connections keeps a replaced model from changing rows it no longer describes.
  if (model_) model_->disconnect(this);
  model_ = model;
  if (model_) {
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
      for (int row = first; row <= last; ++row) rows_.insert(row, entry(model_->entry(row)));
      arrange();
    });
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
      // Going backwards keeps the lower indices valid: to remove rows 1 to 2, index 2 goes first
      // and index 1 still names the right row.
      for (int row = last; row >= first; --row) delete rows_.takeAt(row);
      arrange();
    });
    connect(model_, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex&, int start, int end, const QModelIndex&, int destination) {
              // destination counts the rows before the move.
              for (int n = 0; n <= end - start; ++n) {
                // Moving up advances both indices: rows 2 to 3 with destination 0 become move(2,
                // 0) and move(3, 1).
                if (destination < start) {
                  rows_.move(start + n, destination + n);
                } else {
                  // Moving down, the taken row lets the next one slide into start, so the same
                  // indices serve again. For rows a, b, c, d, moving 0 to 1 to destination 4 runs
                  // move(0, 3) twice and gives c, d, a, b.
                  rows_.move(start, destination - 1);
                }
              }
              arrange();
            });
    connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
      for (int row = from.row(); row <= to.row(); ++row) {
        QWidget* old = rows_[row];
        rows_[row] = entry(model_->entry(row));
        delete old;
      }
      arrange();
    });
    connect(model_, &QAbstractItemModel::modelReset, this, &RecentFilesList::rebuild);
  }
  rebuild();
}

void RecentFilesList::setThumbnailer(Thumbnailer* thumbnailer) {
  if (thumbnailer_) thumbnailer_->disconnect(this);
  thumbnailer_ = thumbnailer;
  // Connected before rebuild(), whose entry() calls may request pictures, so that no answer is
  // missed.
  if (thumbnailer_) connect(thumbnailer_, &Thumbnailer::finished, this, &RecentFilesList::thumbnailFinished);
  rebuild();
}

void RecentFilesList::rebuild() {
  qDeleteAll(rows_);
  rows_.clear();
  // A missing model counts as no rows, which leaves the empty label showing.
  const int count = model_ ? model_->rowCount() : 0;
  for (int row = 0; row < count; ++row) rows_.append(entry(model_->entry(row)));
  arrange();
}

void RecentFilesList::arrange() {
  // The layout is filled anew; the widgets in it stay.
  while (QLayoutItem* item = list_->takeAt(0)) delete item;
  // There is one divider fewer than rows: five rows take four, and the lower bound of 0 covers the
  // empty list.
  const qsizetype dividers = std::max<qsizetype>(rows_.size() - 1, 0);
  while (dividers_.size() < dividers) dividers_.append(divider(palette::kMist, this));
  while (dividers_.size() > dividers) delete dividers_.takeLast();
  empty_->setVisible(rows_.isEmpty());
  if (rows_.isEmpty()) list_->addWidget(empty_);
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    if (i > 0) {
      list_->addWidget(dividers_[i - 1]);
      dividers_[i - 1]->show();
    }
    list_->addWidget(rows_[i]);
    rows_[i]->show();
    // The children in the order shown, for those that walk them.
    rows_[i]->raise();
  }
}

// The picture, the name, the kind's chip, the size and the time of one file.
QWidget* RecentFilesList::entry(const RecentFilesModel::Entry& e) {
  const RecentSyncRecord& record = e.record;
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("recentEntry"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(10);
  const MediaKind kind = mediaKindOf(record.mediaType);
  const bool isVideo = kind == MediaKind::video;
  auto* icon = new QLabel;
  icon->setObjectName(isVideo ? QStringLiteral("symbol:video") : QStringLiteral("symbol:photo"));
  icon->setFixedSize(kPictureSide, kPictureSide);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(dashboardIcon(isVideo ? DashboardSymbol::video : DashboardSymbol::photo, palette::kSlate).pixmap(16, 16));
  auto* name = new ElidedLabel(record.originalFilename);
  name->setObjectName(QStringLiteral("filename"));
  name->setToolTip(record.originalFilename);
  name->setFont(dashboardFont(13, QFont::Medium));
  QPalette p = name->palette();
  p.setColor(QPalette::WindowText, palette::kInk);
  name->setPalette(p);
  // Ignored keeps the name's own width out of the layout's reckoning, so a long name cannot widen
  // the row; its stretch of 1 gives it what the other columns leave.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* chip = new QLabel(mediaKindLabel(kind));
  chip->setObjectName(QStringLiteral("typeChip"));
  if (isVideo) {
    styleChip(chip, dashboardFont(11, QFont::DemiBold), palette::kViolet, palette::kVioletPale, 6, 7, 2);
  } else {
    styleChip(chip, dashboardFont(11, QFont::DemiBold), palette::kBlue, palette::kBluePale, 6, 7, 2);
  }
  auto* size = textLabel(QLocale().formattedDataSize(record.fileSize, 1, QLocale::DataSizeSIFormat), dashboardFont(12),
                         palette::kSlate);
  size->setObjectName(QStringLiteral("size"));
  // Fixed widths line the columns up across rows; fitRows() reads them back as minimumWidth().
  size->setFixedWidth(62);
  size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* time = textLabel(localTimeText(record.syncedAt), dashboardFont(12), palette::kSlate);
  time->setObjectName(QStringLiteral("syncedAt"));
  time->setFixedWidth(150);
  time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(icon, 0, Qt::AlignVCenter);
  layout->addWidget(name, 1, Qt::AlignVCenter);
  layout->addWidget(chip, 0, Qt::AlignVCenter);
  layout->addWidget(size, 0, Qt::AlignVCenter);
  layout->addWidget(time, 0, Qt::AlignVCenter);
  row->installEventFilter(this);

  const std::optional<QString>& file = e.file;
  // Without a file there is nothing to open, so the row gets no path property, menu, pointing
  // cursor or thumbnail.
  if (!file) return row;
  row->setProperty(kFileProperty, *file);
  row->setCursor(Qt::PointingHandCursor);
  row->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* open = new QAction(QStringLiteral("打开"), row);
  open->setObjectName(QStringLiteral("openFile"));
  // The path is captured by value because the entry is a reference that need not outlive this
  // call.
  connect(open, &QAction::triggered, this, [this, f = *file] { emit openFileRequested(f); });
  auto* reveal = new QAction(QStringLiteral("在文件夹中显示"), row);
  reveal->setObjectName(QStringLiteral("showInFolder"));
  connect(reveal, &QAction::triggered, this, [this, f = *file] { emit showInFolderRequested(f); });
  row->addActions({open, reveal});

  const std::optional<ThumbnailKind> thumbnailKind = thumbnailKindOf(record.mediaType);
  if (!thumbnailer_ || !thumbnailKind) return row;
  // A cached picture appears at once; otherwise the symbol stays until thumbnailFinished()
  // replaces it.
  if (const auto cached = thumbnailer_->cached(*file)) {
    showPicture(icon, picture(*cached));
  } else {
    thumbnailer_->request(*file, *thumbnailKind);
  }
  return row;
}

void RecentFilesList::thumbnailFinished(const QString& file, const QString& thumbnail) {
  if (thumbnail.isEmpty()) return;  // the symbol stays
  // Rows may have been replaced since the request, so they are searched by path. Several rows can
  // match, and one that is gone is not found.
  for (QWidget* row : findChildren<QWidget*>(QStringLiteral("recentEntry"))) {
    if (row->property(kFileProperty).toString() != file) continue;
    for (auto* icon : row->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
      // showPicture() renames the label, so one that already has its picture no longer matches.
      if (icon->objectName().startsWith(u"symbol:")) showPicture(icon, picture(thumbnail));
    }
  }
}

QPixmap RecentFilesList::picture(const QString& thumbnail) {
  // The modification time is part of the key, so a thumbnail rewritten under the same path is
  // loaded anew.
  const QString key = thumbnail + u'@' + QString::number(QFileInfo(thumbnail).lastModified().toMSecsSinceEpoch());
  if (const auto it = pictures_.constFind(key); it != pictures_.constEnd()) return *it;
  QImage image(thumbnail);
  if (image.isNull()) return {};
  const int side = std::min(image.width(), image.height());
  // Cuts out the centred square: an image of 256 by 192 gives side 192 from x = 32, y = 0.
  image = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
  const qreal ratio = devicePixelRatioF();
  // The picture is drawn in device pixels. At a ratio of 2 it has twice the side and a corner
  // radius of 10, and setDevicePixelRatio() brings it back to kPictureSide on screen.
  const int pixels = qRound(kPictureSide * ratio);
  QPixmap out(pixels, pixels);
  out.fill(Qt::transparent);
  {
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, pixels, pixels), kPictureRadius * ratio, kPictureRadius * ratio);
    painter.setClipPath(clip);
    painter.drawImage(QRect(0, 0, pixels, pixels), image);
  }
  out.setDevicePixelRatio(ratio);
  // At 32 pictures the whole cache is dropped before the new one goes in. Labels hold their own
  // QPixmap, so pictures already on screen stay.
  if (pictures_.size() >= kMaxPictures) pictures_.clear();
  pictures_.insert(key, out);
  return out;
}

void RecentFilesList::showPicture(QLabel* icon, const QPixmap& picture) {
  // A thumbnail that could not be read gives a null pixmap, and the symbol stays.
  if (picture.isNull()) return;
  icon->setObjectName(QStringLiteral("thumbnail"));
  icon->setPixmap(picture);
}

bool RecentFilesList::eventFilter(QObject* watched, QEvent* event) {
  auto* row = qobject_cast<QWidget*>(watched);
  if (row == nullptr || row->objectName() != u"recentEntry") return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::Resize) {
    // One resized row refits them all, since the columns are dropped in step.
    fitRows();
  } else if (event->type() == QEvent::MouseButtonRelease) {
    const auto* click = static_cast<QMouseEvent*>(event);
    const QString file = row->property(kFileProperty).toString();
    // Releasing the button after dragging off the row does not open the file.
    if (click->button() == Qt::LeftButton && row->rect().contains(click->position().toPoint()) && !file.isEmpty()) {
      emit openFileRequested(file);
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Every row gives up the same parts, so that the columns stay aligned: as
// many as the longest name needs, up to the length of a camera's name. A
// longer name is elided rather than taking the other columns of every row.
void RecentFilesList::fitRows() {
  const QList<QWidget*> rows = findChildren<QWidget*>(QStringLiteral("recentEntry"));
  int longest = 0;
  for (QWidget* row : rows) {
    if (auto* name = row->findChild<QLabel*>(QStringLiteral("filename"))) {
      const QFontMetrics metrics = name->fontMetrics();
      // The cap applies to each name: with a camera's name 180 wide, names of 90 and 400 give a
      // longest of 180.
      longest = std::max(longest, std::min(metrics.horizontalAdvance(name->text()),
                                           metrics.horizontalAdvance(QLatin1String(kLongestCameraName))));
    }
  }
  for (QWidget* row : rows) {
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    const int spacing = layout->spacing();
    const int room = row->width() - layout->contentsMargins().left() - layout->contentsMargins().right();
    // The name at full length, with a little air so it is not elided at its
    // exact width.
    int needed = kPictureSide + spacing + longest + 4;
    QList<QWidget*> parts;
    for (const QString& partName : kDropOrder) {
      auto* part = row->findChild<QWidget*>(partName);
      if (part == nullptr) continue;
      parts.append(part);
      // Hidden parts are counted too, so a column dropped earlier can return when the row grows.
      needed += spacing + std::max(part->minimumWidth(), part->sizeHint().width());
    }
    for (QWidget* part : parts) {
      // Parts go in drop order until the rest fits. With 420 needed, 300 of room and a spacing of
      // 10, dropping a time column of 150 leaves 260, so the size and the chip stay.
      const bool keep = needed <= room;
      if (!keep) needed -= spacing + std::max(part->minimumWidth(), part->sizeHint().width());
      part->setVisible(keep);
    }
  }
}

}  // namespace tw::desktop
