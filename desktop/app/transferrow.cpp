/*
 * Shows the monitor's current transfer as an icon, name, percentage, progress bar and detail line,
 * and hides itself when there is none. The constructor builds the widgets once and connects the
 * monitor's change signal to refresh, which rereads the transfer and rewrites all the changing
 * parts. Further transfers appear only as a count.
 */
#include "desktop/app/transferrow.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QStringList>
#include <QLocale>
#include <QVBoxLayout>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/dashboardwidgets.hpp"

namespace tw::desktop {

namespace {

QLabel* styled(const QFont& font, const QColor& color) {
  auto* label = new QLabel;
  label->setFont(font);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
  return label;
}

}  // namespace

TransferRow::TransferRow(TransferMonitor* monitor, QWidget* parent) : QWidget(parent), monitor_(monitor) {
  setObjectName(QStringLiteral("transferRow"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 10);
  layout->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  icon_ = new QLabel;
  icon_->setFixedSize(18, 18);
  icon_->setAlignment(Qt::AlignCenter);
  // Elided in the middle, so that the name's end (its extension) stays.
  name_ = new ElidedLabel;
  name_->setFont(dashboardFont(13, QFont::Medium));
  QPalette namePalette = name_->palette();
  namePalette.setColor(QPalette::WindowText, palette::kInk);
  name_->setPalette(namePalette);
  name_->setObjectName(QStringLiteral("transferName"));
  // A long name must not widen the row: the label ignores its text's width and takes the room left
  // between the icon and the percentage.
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  percent_ = styled(dashboardFont(13, QFont::DemiBold), palette::kCyan);
  percent_->setObjectName(QStringLiteral("transferPercent"));
  detail_ = styled(dashboardFont(12), palette::kSlate);
  detail_->setObjectName(QStringLiteral("transferDetail"));
  top->addWidget(icon_, 0, Qt::AlignVCenter);
  top->addWidget(name_, 1, Qt::AlignVCenter);
  top->addWidget(percent_, 0, Qt::AlignVCenter);
  layout->addLayout(top);
  bar_ = new QProgressBar;
  bar_->setObjectName(QStringLiteral("transferBar"));
  bar_->setRange(0, 100);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  bar_->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 3px; }"
                                     "QProgressBar::chunk { background-color: %2; border-radius: 3px; }")
                          .arg(palette::kMist.name(), palette::kCyan.name()));
  layout->addWidget(bar_);
  layout->addWidget(detail_);
  if (monitor_) connect(monitor_, &TransferMonitor::transfersChanged, this, &TransferRow::refresh);
  // Sets the first state at once, since a transfer may already be running before the next change
  // signal. Without a monitor this hides the row.
  refresh();
}

void TransferRow::refresh() {
  const EngineTransfer* t = monitor_ ? monitor_->current() : nullptr;
  setVisible(t != nullptr);
  if (t == nullptr) return;
  const QString from = t->source == u"cloud" ? QStringLiteral("云端") : QStringLiteral("手机");
  // The name is appended after arg has run, so a file name containing %1 is kept as it is. An
  // empty name shows as a generic word for a file.
  name_->setText(QStringLiteral("正在从%1接收 ").arg(from) + (t->name.isEmpty() ? QStringLiteral("文件") : t->name));
  name_->setToolTip(t->name);
  // The engine does not say the media type: the name's extension tells a video.
  static const QStringList kVideo{".mov", ".mp4", ".m4v", ".avi", ".mkv", ".3gp"};
  // Case is ignored, so a name ending in .MOV counts as video. Other names, the empty one
  // included, get the photo symbol.
  const bool video = std::any_of(kVideo.begin(), kVideo.end(),
                                 [&](const QString& ext) { return t->name.endsWith(ext, Qt::CaseInsensitive); });
  icon_->setPixmap(
      dashboardIcon(video ? DashboardSymbol::video : DashboardSymbol::photo, palette::kCyan).pixmap(16, 16));
  // A size of zero or less means the total is not known, so there is no percentage, and below the
  // bytes received stand alone.
  percent_->setText(t->size > 0 ? QString::number(t->percent()) + u'%' : QString());
  const QLocale locale;
  QString detail;
  if (t->size > 0) {
    detail = locale.formattedDataSize(t->bytesReceived, 1, QLocale::DataSizeSIFormat) + QStringLiteral(" / ") +
             locale.formattedDataSize(t->size, 1, QLocale::DataSizeSIFormat);
  } else {
    detail = locale.formattedDataSize(t->bytesReceived, 1, QLocale::DataSizeSIFormat);
  }
  if (t->bytesPerSecond > 0) {
    detail += QStringLiteral(" · ") +
              locale.formattedDataSize(static_cast<qint64>(t->bytesPerSecond), 1, QLocale::DataSizeSIFormat) +
              QStringLiteral("/s");
  }
  // The current transfer is not counted: with three in the list the line ends by saying that 2
  // more are under way.
  const qsizetype more = monitor_->transfers().size() - 1;
  if (more > 0) detail += QStringLiteral(" · 另有 %1 个").arg(more);
  detail_->setText(detail);
  if (t->size > 0) {
    // The range is set again each time because a transfer of unknown size may have left the bar in
    // its busy state.
    bar_->setRange(0, 100);
    bar_->setValue(t->percent());
  } else {
    bar_->setRange(0, 0);  // busy
  }
}

}  // namespace tw::desktop
