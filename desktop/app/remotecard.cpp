/*
 * Builds the card for receiving files through the cloud relay and ties its controls to the view
 * model, which holds the sign-in and relay state while the card keeps only widgets. The
 * constructor lays everything out once; refresh then sets texts, visibility and enabled states
 * from the model and the given facts. Clicks go to the model, and the relay address has its own
 * modal dialog. Nothing here calls refresh, so the card's user must do so after construction and
 * after changes, or the labels and buttons go stale.
 */
#include "desktop/app/remotecard.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/app/dashboardcontrols.hpp"

namespace tw::desktop {

// The badge is empty, so the header has only the dot and the title. Visibility is left to refresh:
// before its first call the cancel and switch-off buttons and the sign-in hint are not hidden,
// whatever the model's state.
RemoteCard::RemoteCard(ServiceDashboardViewModel* model, QWidget* parent)
    : SectionCard(palette::kIndigo, QStringLiteral("远程同步服务"), QString(), parent), model_(model) {
  using Model = ServiceDashboardViewModel;
  auto* hint = textLabel(QStringLiteral("手机不在同一 Wi‑Fi 时，可通过端到端加密中转同步到这台电脑。"), dashboardFont(12),
                         palette::kSlate);
  hint->setWordWrap(true);
  body()->addSpacing(6);
  body()->addWidget(hint);
  body()->addSpacing(8);
  addRows(kRemoteRows);
  body()->addSpacing(10);

  // The relay in use, and the way to change it.
  auto* relay = new QHBoxLayout;
  relay->setSpacing(8);
  relayLabel_ = new ElidedLabel;
  relayLabel_->setObjectName(QStringLiteral("relayAddress"));
  styleText(relayLabel_, dashboardFont(12), palette::kMuted);
  // The width the text asks for is ignored, so a long address cannot widen the card; the label
  // takes what the button leaves, and the tooltip set in refresh has the address whole.
  relayLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  changeRelayButton_ = makeLinkButton(QStringLiteral("更改"), QStringLiteral("changeRelayButton"));
  changeRelayButton_->setStyleSheet(QStringLiteral("QPushButton { font-size: 12px; padding: 0px 2px; }"));
  relay->addWidget(relayLabel_, 1, Qt::AlignVCenter);
  relay->addWidget(changeRelayButton_, 0, Qt::AlignVCenter);
  body()->addLayout(relay);
  body()->addSpacing(10);
  connect(changeRelayButton_, &QPushButton::clicked, this, [this] { changeRelayAddress(); });

  auto* controls = new QVBoxLayout;
  controls->setSpacing(10);
  emailField_ = makeField(QStringLiteral("邮箱地址"), QStringLiteral("plain"), QStringLiteral("emailField"));
  // The getter, setter and change signal tie the field to the model, so refresh leaves both
  // fields' text alone.
  bindField(emailField_, model_, &Model::remoteEmail, &Model::setRemoteEmail, &Model::remoteEmailChanged);
  devCodeLabel_ = textLabel(QString(), dashboardFont(12), palette::kSlate);
  devCodeLabel_->setObjectName(QStringLiteral("devCode"));
  devCodeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeField_ = makeField(QStringLiteral("验证码"), QStringLiteral("plain"), QStringLiteral("codeField"));
  bindField(codeField_, model_, &Model::verificationCode, &Model::setVerificationCode, &Model::verificationCodeChanged);
  controls->addWidget(emailField_);
  controls->addWidget(devCodeLabel_);
  controls->addWidget(codeField_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  requestCodeButton_ = makeButton(QStringLiteral("获取验证码"), DashboardButtonKind::secondary, QStringLiteral("requestCodeButton"));
  enableButton_ = makeButton(kEnableRemoteText, DashboardButtonKind::secondary, QStringLiteral("enableRemoteButton"));
  disableButton_ = makeButton(kDisableRemoteText, DashboardButtonKind::outlineDestructive, QStringLiteral("disableRemoteButton"));
  disableButton_->setAccessibleDescription(QStringLiteral("destructive"));
  cancelButton_ = makeButton(QStringLiteral("取消"), DashboardButtonKind::secondary, QStringLiteral("cancelRemoteRequest"));
  buttons->addWidget(requestCodeButton_);
  buttons->addWidget(enableButton_);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(disableButton_);
  // The stretch takes the room of hidden buttons, so the visible ones stay together at the left.
  buttons->addStretch(1);
  controls->addLayout(buttons);
  // Why signing in is not possible yet.
  signInHint_ = textLabel(QStringLiteral("请先启动服务，再登录远程同步。"), dashboardFont(12), palette::kSlate);
  signInHint_->setObjectName(QStringLiteral("signInHint"));
  signInHint_->setWordWrap(true);
  controls->addWidget(signInHint_);
  body()->addLayout(controls);

  // Each press starts one task; the view model's in-flight flags and entry
  // conditions make a second press while one runs do nothing.
  actOnClick(requestCodeButton_, model_, [model] { model->requestVerificationCode(); });
  actOnClick(enableButton_, model_, [model] { model->enableRemoteSync(); });
  connect(cancelButton_, &QPushButton::clicked, model_, [model] { model->cancelRemoteRequest(); });
  actOnConfirmedClick(disableButton_, model_, this, kDisableRemoteText,
                      QStringLiteral("关闭后，这台电脑不再通过远程中转接收文件，并退出当前账号；尚未接收的文件不会继续接收。确定关闭吗？"),
                      QStringLiteral("关闭"), [model] {
                        // Switching off waits until the model reports the pending work abandoned.
                        // The callback may run after the model is gone, so it holds a QPointer,
                        // which is then null, and does nothing.
                        QPointer<Model> guard(model);
                        model->abandonPendingQuietly([guard] {
                          if (guard) guard->disableRemoteSync();
                        });
                      });
}

void RemoteCard::refresh(const DashboardFacts& facts) {
  showRows(facts);
  const QString relayText = QStringLiteral("中转服务：") + model_->cloudBaseURLText() +
                            (model_->isCloudBaseURLPinned() ? QStringLiteral("（由管理员设定）") : QString());
  relayLabel_->setText(relayText);
  relayLabel_->setToolTip(model_->cloudBaseURLText());
  // A pinned address hides the button altogether; an address that merely cannot be changed at the
  // moment leaves it visible but disabled.
  changeRelayButton_->setVisible(!model_->isCloudBaseURLPinned());
  changeRelayButton_->setEnabled(model_->canChangeCloudBaseURL());
  // A development code is of no use once signed in.
  devCodeLabel_->setVisible(!model_->devCode().isEmpty() && !model_->isSignedIn());
  devCodeLabel_->setText(QStringLiteral("开发验证码：") + model_->devCode());
  requestCodeButton_->setText(model_->isRequestingCode() ? QStringLiteral("获取中…") : QStringLiteral("获取验证码"));
  requestCodeButton_->setEnabled(model_->canRequestCode());
  enableButton_->setText(model_->isEnablingRemoteSync() ? QStringLiteral("开启中…") : kEnableRemoteText);
  enableButton_->setEnabled(model_->canEnableRemoteSync());
  cancelButton_->setVisible(model_->canCancelRemoteRequest());
  disableButton_->setVisible(model_->canDisableRemoteSync());
  // Signing in needs the engine: the disabled buttons say so.
  const bool needsEngine = !facts.isServiceRunning && !model_->isCloudReceiveOn();
  signInHint_->setVisible(needsEngine);
  // The tooltip reuses the hint's text, so the two cannot differ. Otherwise the null string clears
  // a tooltip left by an earlier refresh.
  const QString why = needsEngine ? signInHint_->text() : QString();
  for (auto* b : {requestCodeButton_, enableButton_}) b->setToolTip(why);
}

void RemoteCard::changeRelayAddress() {
  // The button's enabled state is only as recent as the last refresh, so the model is asked again
  // before the dialog opens.
  if (!model_->canChangeCloudBaseURL()) return;
  QDialog dialog(window());
  dialog.setObjectName(QStringLiteral("relayDialog"));
  dialog.setWindowTitle(QStringLiteral("中转服务地址"));
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(10);
  layout->addWidget(textLabel(QStringLiteral("远程同步使用的中转服务地址（http 或 https）："), dashboardFont(13), palette::kInk));
  auto* field = makeField(QStringLiteral("https://"), QStringLiteral("plain"), QStringLiteral("relayField"));
  field->setText(model_->cloudBaseURLText());
  field->setMinimumWidth(360);
  layout->addWidget(field);
  auto* problem = textLabel(QString(), dashboardFont(12, QFont::Medium), palette::kRed);
  problem->setObjectName(QStringLiteral("relayProblem"));
  problem->hide();
  layout->addWidget(problem);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = makeButton(QStringLiteral("取消"), DashboardButtonKind::secondary, QStringLiteral("cancelButton"));
  auto* save = makeButton(QStringLiteral("保存"), DashboardButtonKind::primary, QStringLiteral("saveButton"));
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  layout->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  connect(save, &QPushButton::clicked, &dialog, [&] {
    // The model judges the entered text. On an error its description appears under the field and
    // the dialog stays open with the text kept for correction; a later failure replaces the
    // message. Only a successful change closes the dialog from here.
    if (auto changed = model_->changeCloudBaseURL(field->text()); !changed) {
      problem->setText(changed.error().description());
      problem->show();
      return;
    }
    dialog.accept();
  });
  // exec blocks until the dialog closes, which is why the save handler may capture the local
  // dialog and field by reference. The card's relay label is not updated here; that happens in
  // refresh.
  dialog.exec();
}

}  // namespace tw::desktop
