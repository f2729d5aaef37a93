/*
 * Builds the row with the target folder's path and its two buttons, and wires it to the view
 * model. The path is bound to the model's property, while the buttons call the model's choose and
 * open actions. The constructor sets no enabled states, so refresh() has to run once after
 * construction and again when the running state or the folder changes.
 */
#include "desktop/app/foldercard.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/app/dashboardcontrols.hpp"
#include "desktop/app/dashboardwidgets.hpp"

namespace tw::desktop {

FolderCard::FolderCard(ServiceDashboardViewModel* model, QWidget* parent)
    : DashboardCard(16, 14, parent), model_(model) {
  using Model = ServiceDashboardViewModel;
  QVBoxLayout* layout = cardBody(this, 12);
  auto* title = new QHBoxLayout;
  title->setSpacing(6);
  auto* icon = new QLabel;
  icon->setPixmap(dashboardIcon(DashboardSymbol::folder, palette::kInk).pixmap(14, 14));
  icon->setFixedSize(16, 16);
  icon->setAlignment(Qt::AlignCenter);
  title->addWidget(icon);
  title->addWidget(textLabel(QStringLiteral("保存目录"), dashboardFont(14, QFont::DemiBold), palette::kInk));
  title->addStretch(1);
  layout->addLayout(title);

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  targetField_ = makeField(QStringLiteral("请选择照片和视频保存目录"), QStringLiteral("path"), QStringLiteral("targetField"));
  bindField(targetField_, model_, &Model::targetDir, &Model::setTargetDir, &Model::targetDirChanged);
  chooseButton_ = makeButton(QStringLiteral("选择目录"), DashboardButtonKind::secondary, QStringLiteral("chooseFolderButton"));
  openButton_ = makeButton(QStringLiteral("打开目录"), DashboardButtonKind::primary, QStringLiteral("openFolderButton"));
  // The stretch of 1 gives spare width to the path.
  row->addWidget(targetField_, 1);
  row->addWidget(chooseButton_);
  row->addWidget(openButton_);
  layout->addLayout(row);

  actOnClick(chooseButton_, model_, [model] { model->chooseTargetDirectory(); });
  actOnClick(openButton_, model_, [model] { model->openTargetDirectory(); });
}

// A running service locks the path and the chooser together, so this card cannot change the folder
// meanwhile. Opening needs just a non-empty path and stays possible while the service runs.
void FolderCard::refresh() {
  const bool running = model_->isServiceRunning();
  targetField_->setEnabled(!running);
  chooseButton_->setEnabled(!running);
  openButton_->setEnabled(!model_->targetDir().isEmpty());
}

}  // namespace tw::desktop
