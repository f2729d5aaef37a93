#include "desktop/app/recentfileslist.hpp"

#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/dashboardwidgets.hpp"
#include "desktop/core/dashboardrows.hpp"

namespace tw::desktop {

RecentFilesList::RecentFilesList(QWidget* parent) : QWidget(parent), list_(new QVBoxLayout(this)) {
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
}

void RecentFilesList::setStatus(const std::optional<ServiceStatus>& status) {
  while (QLayoutItem* item = list_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const qsizetype count = status ? std::min<qsizetype>(status->recentSyncs.size(), kShown) : 0;
  if (count == 0) {
    auto* empty = textLabel(QStringLiteral("暂无同步记录"), dashboardFont(13), palette::kSlate);
    empty->setObjectName(QStringLiteral("recentEmpty"));
    empty->setContentsMargins(0, 8, 0, 8);
    list_->addWidget(empty);
    empty->show();
    return;
  }
  for (qsizetype i = 0; i < count; ++i) {
    if (i > 0) {
      QFrame* line = divider(palette::kMist);
      list_->addWidget(line);
      line->show();
    }
    QWidget* row = entry(status->recentSyncs[i]);
    list_->addWidget(row);
    row->show();
  }
}

// The symbol, the name, the kind's chip, the size and the time of one file.
QWidget* RecentFilesList::entry(const RecentSyncRecord& record) const {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("recentEntry"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(10);
  const MediaKind kind = mediaKindOf(record.mediaType);
  const bool isVideo = kind == MediaKind::video;
  auto* icon = new QLabel;
  icon->setObjectName(isVideo ? QStringLiteral("symbol:video") : QStringLiteral("symbol:photo"));
  icon->setFixedSize(18, 18);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(dashboardIcon(isVideo ? DashboardSymbol::video : DashboardSymbol::photo, palette::kSlate).pixmap(16, 16));
  auto* name = new ElidedLabel(record.originalFilename);
  name->setObjectName(QStringLiteral("filename"));
  name->setFont(dashboardFont(13, QFont::Medium));
  QPalette p = name->palette();
  p.setColor(QPalette::WindowText, palette::kInk);
  name->setPalette(p);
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
  return row;
}

}  // namespace tw::desktop
