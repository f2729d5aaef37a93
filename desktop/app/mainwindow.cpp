/*
 * Builds a form of status labels and editors with two rows of buttons over one view model. Clicks
 * and typed text go to the model; its change signals lead back to refresh(), which rewrites
 * labels, captions and enabled states from the model's current values. The four editors bypass
 * refresh() and are kept in step by boundEdit(). The window holds a plain pointer to the model,
 * which must stay alive while refresh() can run. The folder dialog and the URL opener are
 * implemented here too.
 */
#include "desktop/app/mainwindow.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw::desktop {

// exec() runs its own event loop and returns when the dialog closes. Cancelling, and accepting
// with nothing selected, both give nullopt, so callers need no check for an empty path.
std::optional<QString> FileDialogDirectoryAccess::chooseDirectory() {
  QFileDialog dialog(nullptr, QStringLiteral("请选择照片和视频保存目录"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("选择"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return chosen.front();
}

void DesktopUrlOpener::open(const QUrl& url) { QDesktopServices::openUrl(url); }

namespace {

// Ties an editor to one model property in both directions. textEdited fires for the user's typing
// but not for setText(), so a value arriving from the model is not sent back to it. Each
// connection has its receiving object as context and ends when that object is destroyed.
QLineEdit* boundEdit(QWidget* parent, ServiceDashboardViewModel* model, const QString& (ServiceDashboardViewModel::*get)() const,
                     void (ServiceDashboardViewModel::*set)(const QString&),
                     void (ServiceDashboardViewModel::*changed)()) {
  auto* edit = new QLineEdit((model->*get)(), parent);
  QObject::connect(edit, &QLineEdit::textEdited, model, [model, set](const QString& text) { (model->*set)(text); });
  QObject::connect(model, changed, edit, [edit, model, get] {
    // When typing "ab" makes the model report the change, the editor already says "ab". Skipping
    // setText() then leaves the cursor in place, where setText() would move it to the end.
    if (edit->text() != (model->*get)()) edit->setText((model->*get)());
  });
  return edit;
}

}  // namespace

MainWindow::MainWindow(ServiceDashboardViewModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  setWindowTitle(QStringLiteral("Pipwren"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  status_ = new QLabel(this);
  targetDir_ = new QLabel(this);
  adminURL_ = new QLabel(this);
  pairing_ = new QLabel(this);
  boundDevice_ = new QLabel(this);
  counts_ = new QLabel(this);
  cloud_ = new QLabel(this);
  devCode_ = new QLabel(this);
  for (QLabel* label : {targetDir_, adminURL_, cloud_}) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  form->addRow(QStringLiteral("状态"), status_);
  form->addRow(QStringLiteral("保存目录"), targetDir_);
  form->addRow(QStringLiteral("管理页面"), adminURL_);
  form->addRow(QStringLiteral("配对码"), pairing_);
  form->addRow(QStringLiteral("绑定手机"), boundDevice_);
  form->addRow(QStringLiteral("已保存文件"), counts_);
  form->addRow(QStringLiteral("远程同步"), cloud_);
  baseURL_ = boundEdit(this, model, &ServiceDashboardViewModel::cloudBaseURLText,
                       &ServiceDashboardViewModel::setCloudBaseURLText, &ServiceDashboardViewModel::cloudBaseURLTextChanged);
  email_ = boundEdit(this, model, &ServiceDashboardViewModel::remoteEmail, &ServiceDashboardViewModel::setRemoteEmail,
                     &ServiceDashboardViewModel::remoteEmailChanged);
  code_ = boundEdit(this, model, &ServiceDashboardViewModel::verificationCode,
                    &ServiceDashboardViewModel::setVerificationCode, &ServiceDashboardViewModel::verificationCodeChanged);
  computerName_ = boundEdit(this, model, &ServiceDashboardViewModel::cloudComputerName,
                            &ServiceDashboardViewModel::setCloudComputerName,
                            &ServiceDashboardViewModel::cloudComputerNameChanged);
  form->addRow(QStringLiteral("Cloud 地址"), baseURL_);
  form->addRow(QStringLiteral("邮箱"), email_);
  form->addRow(QStringLiteral("验证码"), code_);
  form->addRow(QStringLiteral("开发验证码"), devCode_);
  form->addRow(QStringLiteral("电脑名称"), computerName_);
  layout->addLayout(form);

  auto* row1 = new QHBoxLayout;
  choose_ = new QPushButton(QStringLiteral("选择目录"), this);
  start_ = new QPushButton(QStringLiteral("启动服务"), this);
  stop_ = new QPushButton(QStringLiteral("停止服务"), this);
  reset_ = new QPushButton(QStringLiteral("重置手机绑定"), this);
  openTarget_ = new QPushButton(QStringLiteral("打开保存目录"), this);
  openLogs_ = new QPushButton(QStringLiteral("打开日志目录"), this);
  for (QPushButton* b : {choose_, start_, stop_, reset_, openTarget_, openLogs_}) row1->addWidget(b);
  layout->addLayout(row1);
  auto* row2 = new QHBoxLayout;
  // These two start without captions, because refresh() picks them by whether a request is in
  // progress.
  requestCode_ = new QPushButton(this);
  enable_ = new QPushButton(this);
  disable_ = new QPushButton(QStringLiteral("关闭远程同步"), this);
  for (QPushButton* b : {requestCode_, enable_, disable_}) row2->addWidget(b);
  layout->addLayout(row2);
  message_ = new QLabel(this);
  message_->setWordWrap(true);
  notice_ = new QLabel(this);
  notice_->setWordWrap(true);
  layout->addWidget(message_);
  layout->addWidget(notice_);

  connect(choose_, &QPushButton::clicked, model, [model] { model->chooseTargetDirectory(); });
  connect(start_, &QPushButton::clicked, model, [model] { model->startService(); });
  connect(stop_, &QPushButton::clicked, model, [model] { model->stopService(); });
  connect(reset_, &QPushButton::clicked, model, [model] { model->resetPhoneBinding(); });
  connect(openTarget_, &QPushButton::clicked, model, [model] { model->openTargetDirectory(); });
  connect(openLogs_, &QPushButton::clicked, model, [model] { model->openLogDirectory(); });
  connect(requestCode_, &QPushButton::clicked, model, [model] { model->requestVerificationCode(); });
  connect(enable_, &QPushButton::clicked, model, [model] { model->enableRemoteSync(); });
  connect(disable_, &QPushButton::clicked, model, [model] {
    // Switching off runs in the callback of abandonPendingQuietly(). The QPointer becomes null if
    // the model is destroyed before then, so a late callback does nothing.
    QPointer<ServiceDashboardViewModel> guard(model);
    model->abandonPendingQuietly([guard] {
      if (guard) guard->disableRemoteSync();
    });
  });

  // The list holds member pointers of one type, so a signal added here must take no arguments,
  // like the others. A property newly read by refresh() needs its signal here, or its widget goes
  // stale.
  const auto changes = {&ServiceDashboardViewModel::targetDirChanged,  &ServiceDashboardViewModel::statusTextChanged,
                        &ServiceDashboardViewModel::adminURLTextChanged, &ServiceDashboardViewModel::devCodeChanged,
                        &ServiceDashboardViewModel::cloudComputerIDChanged, &ServiceDashboardViewModel::lastErrorChanged,
                        &ServiceDashboardViewModel::serviceStatusChanged, &ServiceDashboardViewModel::secureStoreNoticeChanged,
                        &ServiceDashboardViewModel::isRequestingCodeChanged,
                        &ServiceDashboardViewModel::isEnablingRemoteSyncChanged, &ServiceDashboardViewModel::derivedChanged};
  for (auto signal : changes) connect(model, signal, this, &MainWindow::refresh);
  // The engine's error belongs to the process controller, which has its own signal beside the
  // model's lastErrorChanged.
  connect(model->processController(), &ServiceProcessController::lastErrorChanged, this, &MainWindow::refresh);
  // Signals report later changes, so this first call fills the labels and sets the initial button
  // states.
  refresh();
}

// Recomputes its widgets in full, so it does not matter which signal came or in what order. The
// service status may be absent: the pairing code and the count then go blank, and the phone reads
// as unbound.
void MainWindow::refresh() {
  const auto& status = model_->serviceStatus();
  status_->setText(model_->statusText());
  targetDir_->setText(model_->targetDir().isEmpty() ? QStringLiteral("未选择") : model_->targetDir());
  adminURL_->setText(model_->adminURLText());
  pairing_->setText(status ? status->pairingCode : QString());
  boundDevice_->setText(status && status->boundDevice
                            ? status->boundDevice->deviceName + QStringLiteral(" (") + status->boundDevice->deviceID + u')'
                            : QStringLiteral("未绑定"));
  counts_->setText(status ? QString::number(status->mediaCount) : QString());
  // Up to three parts are joined: signed in, active and with the computer ID c1, the text is
  // 已登录，接收中（c1）. The last two parts do not depend on being signed in.
  QString cloud = model_->isSignedIn() ? QStringLiteral("已登录") : QStringLiteral("未登录");
  if (status && status->cloudActiveComputer) cloud += QStringLiteral("，接收中");
  if (!model_->cloudComputerID().isEmpty()) cloud += QStringLiteral("（") + model_->cloudComputerID() + u'）';
  cloud_->setText(cloud);
  devCode_->setText(model_->devCode());
  QString message = model_->lastError().value_or(QString());
  // The model's message takes precedence. The engine's error appears when the model has none or an
  // empty one, because value_or() turns both cases into an empty string.
  if (const auto& engineError = model_->processController()->lastError(); engineError && message.isEmpty()) {
    message = *engineError;
  }
  message_->setText(message);
  notice_->setText(model_->secureStoreNotice().value_or(QString()));
  requestCode_->setText(model_->isRequestingCode() ? QStringLiteral("获取中…") : QStringLiteral("获取验证码"));
  enable_->setText(model_->isEnablingRemoteSync() ? QStringLiteral("开启中…") : QStringLiteral("登录并开启远程同步"));
  start_->setEnabled(model_->canStartService());
  stop_->setEnabled(model_->isServiceRunning());
  openTarget_->setEnabled(!model_->targetDir().isEmpty());
  // The log button depends on a status being present, not on the service running.
  openLogs_->setEnabled(status.has_value());
  requestCode_->setEnabled(model_->canRequestCode());
  enable_->setEnabled(model_->canEnableRemoteSync());
  disable_->setEnabled(model_->canDisableRemoteSync());
}

}  // namespace tw::desktop
