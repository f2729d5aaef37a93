#include "desktop/app/contentview.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "desktop/app/dashboardcard.hpp"
#include "desktop/app/recentfileslist.hpp"

namespace tw::desktop {

ContentView::ContentView(ServiceDashboardViewModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  setWindowTitle(QStringLiteral("雀铃"));
  // The content scrolls, so the window may be smaller than its default size.
  resize(kDefaultWidth, kDefaultHeight);
  fitToScreen();
  setAutoFillBackground(true);
  QPalette page = palette();
  page.setColor(QPalette::Window, palette::kPage);
  setPalette(page);
  setFont(dashboardFont(13));
  setStyleSheet(DashboardButtonStyle::styleSheet() + fieldStyleSheet() +
                QStringLiteral("QPushButton[kind=\"link\"] { color: %1; background: transparent; border: none;"
                               " padding: 8px 0px; font-size: 13px; font-weight: 600; text-align: left; }\n"
                               "QPushButton[kind=\"link\"]:pressed { color: rgba(37, 99, 235, 184); }\n"
                               "QPushButton[kind=\"link\"]:focus { text-decoration: underline; }\n"
                               "QPushButton[kind=\"link\"]:disabled { color: %3; }\n"
                               "QScrollArea, QScrollArea > QWidget > QWidget#content { background: %2; }\n")
                    .arg(cssColor(palette::kBlue), cssColor(palette::kPage), cssColor(palette::kMuted)));

  constexpr int m = DashboardCard::kShadowMargin;
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* scroll = scroll_ = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // Across only on a screen too small for the content's width.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Not a Tab stop of its own, which would show no focus: Tab moves through
  // the controls, and the area scrolls to the one that has the focus.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("content"));
  auto* column = new QVBoxLayout(content);
  // Cards carry their shadow margin on every side: the column's margins and
  // spacing leave that out, and the plain rows get it back as margins.
  column->setContentsMargins(28 - m, 28, 28 - m, 28 - m);
  column->setSpacing(20 - m);
  const auto plain = [](QWidget* w) {
    w->setContentsMargins(m, 0, m, 0);
    return w;
  };
  // Messages sit at the top of the scrolling area, where the eye is.
  auto* bannerBox = new QWidget;
  auto* bannerLayout = new QVBoxLayout(bannerBox);
  bannerLayout->setContentsMargins(m, 0, m, 0);
  bannerLayout->addWidget(buildBanner());
  column->addWidget(bannerBox);
  column->addWidget(plain(buildHeader()));
  column->addWidget(buildFolderCard());
  column->addWidget(plain(buildActionRow()));

  auto* columns = new QHBoxLayout;
  columns->setSpacing(24 - 2 * m);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  left->setSpacing(20 - 2 * m);
  right->setSpacing(20 - 2 * m);
  left->addWidget(buildLanCard());
  left->addWidget(buildRemoteCard());
  left->addStretch(1);
  right->addWidget(buildSummaryCard());
  right->addWidget(buildRecentCard());
  right->addStretch(1);
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  column->addLayout(columns);
  column->addStretch(1);
  scroll->setWidget(content);
  root->addWidget(scroll, 1);
  root->addWidget(buildFooter());

  const auto changes = {&Model::targetDirChanged,      &Model::statusTextChanged,
                        &Model::adminURLTextChanged,   &Model::devCodeChanged,
                        &Model::cloudComputerIDChanged, &Model::lastErrorChanged,
                        &Model::serviceStatusChanged,  &Model::secureStoreNoticeChanged,
                        &Model::isRequestingCodeChanged, &Model::isEnablingRemoteSyncChanged,
                        &Model::derivedChanged};
  for (auto signal : changes) connect(model_, signal, this, &ContentView::refresh);
  connect(model_, &Model::lastErrorChanged, this, &ContentView::showNewMessage);
  connect(model_, &Model::cloudBaseURLTextChanged, this, &ContentView::refresh);

  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  quit->setContext(Qt::ApplicationShortcut);
  connect(quit, &QShortcut::activated, this, &ContentView::quitRequested);

  recentFiles_->setModel(model_->recentFiles());
  refresh();
}

QSize ContentView::minimumSizeFor(const QSize& available) {
  return QSize(std::max(1, std::min(kMinimumWidth, available.width())),
               std::max(1, std::min(kMinimumHeight, available.height())));
}

QSize ContentView::initialSize(const QSize& available) {
  return QSize(kDefaultWidth, kDefaultHeight).boundedTo(available).expandedTo(minimumSizeFor(available));
}

void ContentView::fitToScreen() {
  const QScreen* shown = screen();
  if (shown == nullptr) return;
  // The frame the window system adds (known once shown) takes its share.
  const QSize frame = isVisible() ? frameGeometry().size() - size() : QSize(0, 0);
  const QSize available = shown->availableGeometry().size() - frame;
  setMinimumSize(minimumSizeFor(available));
  if (size().width() > available.width() || size().height() > available.height()) resize(size().boundedTo(available));
}

void ContentView::followScreen(QScreen* screen) {
  disconnect(screenArea_);
  if (screen != nullptr) screenArea_ = connect(screen, &QScreen::availableGeometryChanged, this, &ContentView::fitToScreen);
  fitToScreen();
}

void ContentView::act(const std::function<void()>& action) {
  model_->dismissMessage();
  action();
}

bool ContentView::confirm(const QString& title, const QString& text, const QString& confirmText) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
  box.setObjectName(QStringLiteral("confirmDialog"));
  QPushButton* yes = box.addButton(confirmText, QMessageBox::DestructiveRole);
  DashboardButtonStyle::apply(yes, DashboardButtonKind::destructive);
  QPushButton* no = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

void ContentView::actWhenConfirmed(QPushButton* button, const QString& title, const QString& text,
                                   const QString& confirmText, std::function<void()> action) {
  connect(button, &QPushButton::clicked, model_, [=, this] {
    if (confirm(title, text, confirmText)) act(action);
  });
}

void ContentView::showNewMessage() {
  // A new message is scrolled into view; the banner is the column's first item.
  if (model_->lastError() && !model_->lastError()->isEmpty()) scroll_->verticalScrollBar()->setValue(0);
}

void ContentView::changeRelayAddress() {
  if (!model_->canChangeCloudBaseURL()) return;
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("relayDialog"));
  dialog.setWindowTitle(QStringLiteral("中转服务地址"));
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(10);
  layout->addWidget(textLabel(QStringLiteral("远程同步使用的中转服务地址（http 或 https）："), dashboardFont(13), palette::kInk));
  auto* field = makeField(QStringLiteral("https://"), QStringLiteral("plain"));
  field->setText(model_->cloudBaseURLText());
  field->setMinimumWidth(360);
  layout->addWidget(field);
  auto* problem = textLabel(QString(), dashboardFont(12, QFont::Medium), palette::kRed);
  problem->setObjectName(QStringLiteral("relayProblem"));
  problem->hide();
  layout->addWidget(problem);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = makeButton(QStringLiteral("取消"), DashboardButtonKind::secondary);
  auto* save = makeButton(QStringLiteral("保存"), DashboardButtonKind::primary);
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  layout->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  connect(save, &QPushButton::clicked, &dialog, [&] {
    if (auto changed = model_->changeCloudBaseURL(field->text()); !changed) {
      problem->setText(changed.error().description());
      problem->show();
      return;
    }
    dialog.accept();
  });
  dialog.exec();
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  fitToScreen();
  if (appeared_) return;
  appeared_ = true;
  if (QWindow* window = windowHandle()) {
    connect(window, &QWindow::screenChanged, this, &ContentView::followScreen);
    followScreen(window->screen());
  }
  // The window's opening task: the first status read, and polling when an
  // engine from an earlier run still answers.
  QPointer<Model> model(model_);
  QTimer::singleShot(0, model_, [model] {
    if (model) model->onAppear();
  });
}

RowValue* ContentView::rowValue(DashboardRow row) const { return rowValues_.at(static_cast<std::size_t>(row)); }

QPushButton* ContentView::makeButton(const QString& text, DashboardButtonKind kind) {
  auto* button = new QPushButton(text);
  button->setObjectName(text);
  button->setCursor(Qt::PointingHandCursor);
  button->setAutoDefault(false);
  DashboardButtonStyle::apply(button, kind);
  return button;
}

QLineEdit* ContentView::makeField(const QString& placeholder, const QString& kind) {
  auto* field = new QLineEdit;
  field->setObjectName(placeholder);
  field->setPlaceholderText(placeholder);
  field->setFrame(false);
  applyFieldKind(field, kind);
  return field;
}

QWidget* ContentView::buildHeader() {
  auto* header = new QWidget;
  auto* layout = new QHBoxLayout(header);
  layout->setSpacing(12);
  layout->addWidget(textLabel(platformDisplayName() + QStringLiteral(" 接收管理应用"), dashboardFont(30, QFont::Bold), palette::kInk));
  QString version = QCoreApplication::applicationVersion();
  auto* chip = textLabel(QStringLiteral("v") + (version.isEmpty() ? QStringLiteral("1.0.0") : version),
                         dashboardFont(13, QFont::DemiBold), palette::kSlate);
  chip->setObjectName(QStringLiteral("versionChip"));
  styleChip(chip, dashboardFont(13, QFont::DemiBold), palette::kSlate, palette::kLine, 7, 8, 3);
  layout->addWidget(chip, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  header->layout()->setContentsMargins(0, 0, 0, 0);
  return header;
}

QWidget* ContentView::buildActionRow() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setSpacing(10);
  startButton_ = makeButton(QStringLiteral("启动服务"), DashboardButtonKind::primary);
  stopButton_ = makeButton(QStringLiteral("停止服务"), DashboardButtonKind::destructive);
  refreshButton_ = makeButton(QStringLiteral("刷新状态"), DashboardButtonKind::secondary);
  resetButton_ = makeButton(QStringLiteral("重置手机绑定"), DashboardButtonKind::secondary);
  openLogButton_ = makeButton(QStringLiteral("打开日志目录"), DashboardButtonKind::secondary);
  for (auto* b : {startButton_, stopButton_, refreshButton_, resetButton_, openLogButton_}) layout->addWidget(b);
  adminLink_ = new QPushButton(QStringLiteral("打开管理页面"));
  adminLink_->setObjectName(QStringLiteral("打开管理页面"));
  adminLink_->setProperty("kind", QStringLiteral("link"));
  adminLink_->setCursor(Qt::PointingHandCursor);
  adminLink_->setIcon(dashboardIcon(DashboardSymbol::arrowUpRightSquare, palette::kBlue));
  adminLink_->setIconSize(QSize(14, 14));
  adminLink_->setLayoutDirection(Qt::RightToLeft);
  adminLink_->setFlat(true);
  layout->addSpacing(6);
  layout->addWidget(adminLink_);
  layout->addStretch(1);
  layout->setContentsMargins(0, 0, 0, 0);

  connect(startButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->startService(); }); });
  connect(stopButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->stopService(); }); });
  connect(refreshButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->refreshStatus(); }); });
  actWhenConfirmed(resetButton_, QStringLiteral("重置手机绑定"),
                   QStringLiteral("重置后，已绑定的手机需要重新输入配对码才能连接。确定重置吗？"), QStringLiteral("重置"),
                   [this] { model_->resetPhoneBinding(); });
  connect(openLogButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->openLogDirectory(); }); });
  connect(adminLink_, &QPushButton::clicked, model_, [this] { act([this] { model_->openAdminPage(); }); });
  return row;
}

QWidget* ContentView::buildBanner() {
  banner_ = new QWidget;
  banner_->setObjectName(QStringLiteral("errorBanner"));
  banner_->setAttribute(Qt::WA_StyledBackground, true);
  banner_->setStyleSheet(
      QStringLiteral("QWidget#errorBanner { background-color: %1; border-radius: 12px; }").arg(cssColor(palette::kRedPale)));
  auto* layout = new QHBoxLayout(banner_);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  bannerText_ = textLabel(QString(), dashboardFont(13, QFont::Medium), palette::kRed);
  bannerText_->setObjectName(QStringLiteral("bannerText"));
  bannerText_->setWordWrap(true);
  // Addresses and paths in a message can be selected and copied.
  bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(bannerText_, 1);
  dismissButton_ = new QPushButton(QStringLiteral("知道了"));
  dismissButton_->setObjectName(QStringLiteral("知道了"));
  dismissButton_->setProperty("kind", QStringLiteral("link"));
  dismissButton_->setCursor(Qt::PointingHandCursor);
  dismissButton_->setStyleSheet(QStringLiteral("QPushButton { padding: 0px 2px; color: %1; }").arg(cssColor(palette::kRed)));
  layout->addWidget(dismissButton_, 0, Qt::AlignTop);
  connect(dismissButton_, &QPushButton::clicked, model_, [this] { model_->dismissMessage(); });
  return banner_;
}

QWidget* ContentView::buildFooter() {
  auto* footer = new QWidget;
  footer->setObjectName(QStringLiteral("footer"));
  footer->setFixedHeight(38);
  footer->setAttribute(Qt::WA_StyledBackground, true);
  footer->setStyleSheet(QStringLiteral("QWidget#footer { background-color: rgba(241, 245, 249, 230);"
                                       " border-top: 1px solid %1; }")
                            .arg(cssColor(palette::kLine)));
  auto* layout = new QHBoxLayout(footer);
  layout->setContentsMargins(24, 1, 24, 0);
  layout->setSpacing(8);
  footerDot_ = new DotWidget(8, palette::kMuted);
  footerDot_->setObjectName(QStringLiteral("footerDot"));
  footerText_ = textLabel(QString(), dashboardFont(12), palette::kSlate);
  footerRight_ = textLabel(QString(), dashboardFont(11, QFont::Normal, true), palette::kMuted);
  layout->addWidget(footerDot_, 0, Qt::AlignVCenter);
  layout->addWidget(footerText_, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  layout->addWidget(footerRight_, 0, Qt::AlignVCenter);
  return footer;
}

void ContentView::refresh() {
  const bool running = model_->isServiceRunning();
  // Disabling the focused button passes the focus on down the Tab chain;
  // from start or stop it stays in place, on the other one of the pair.
  QWidget* const focused = focusWidget();

  // Target folder and actions.
  targetField_->setEnabled(!running);
  chooseButton_->setEnabled(!running);
  openTargetButton_->setEnabled(!model_->targetDir().isEmpty());
  startButton_->setEnabled(model_->canStartService());
  stopButton_->setEnabled(running);
  for (auto [from, to] : {std::pair{startButton_, stopButton_}, std::pair{stopButton_, startButton_}}) {
    if (focused == from && !from->isEnabled() && to->isEnabled()) to->setFocus(Qt::OtherFocusReason);
  }
  refreshButton_->setEnabled(running);
  resetButton_->setEnabled(!model_->targetDir().isEmpty());
  openLogButton_->setEnabled(model_->serviceStatus().has_value());
  adminLink_->setVisible(model_->adminPageURL().has_value());

  // The cards' rows, and the hint that depends on the engine running.
  lanHint_->setText(running ? QStringLiteral("手机和这台电脑在同一 Wi‑Fi 下时，可以直接同步到当前保存目录。")
                            : QStringLiteral("启动后，手机才能在同一 Wi‑Fi 下发现并同步到这台电脑。"));
  const DashboardFacts facts = DashboardFacts::of(*model_);
  for (std::size_t i = 0; i < rowValues_.size(); ++i) rowValues_[i]->set(rowContent(static_cast<DashboardRow>(i), facts));

  // The remote card's sign-in controls.
  const QString relayText = QStringLiteral("中转服务：") + model_->cloudBaseURLText() +
                            (model_->isCloudBaseURLPinned() ? QStringLiteral("（由管理员设定）") : QString());
  relayLabel_->setText(relayText);
  relayLabel_->setToolTip(model_->cloudBaseURLText());
  changeRelayButton_->setVisible(!model_->isCloudBaseURLPinned());
  changeRelayButton_->setEnabled(model_->canChangeCloudBaseURL());
  // A development code is of no use once signed in.
  devCodeLabel_->setVisible(!model_->devCode().isEmpty() && !model_->isSignedIn());
  devCodeLabel_->setText(QStringLiteral("开发验证码：") + model_->devCode());
  requestCodeButton_->setText(model_->isRequestingCode() ? QStringLiteral("获取中…") : QStringLiteral("获取验证码"));
  requestCodeButton_->setEnabled(model_->canRequestCode());
  enableButton_->setText(model_->isEnablingRemoteSync() ? QStringLiteral("开启中…") : kEnableRemoteText);
  enableButton_->setEnabled(model_->canEnableRemoteSync());
  cancelRemoteButton_->setVisible(model_->canCancelRemoteRequest());
  disableButton_->setVisible(model_->canDisableRemoteSync());
  // Signing in needs the engine: the disabled buttons say so.
  const bool needsEngine = !running && !model_->isCloudReceiveOn();
  signInHint_->setVisible(needsEngine);
  const QString why = needsEngine ? signInHint_->text() : QString();
  for (auto* b : {requestCodeButton_, enableButton_}) b->setToolTip(why);

  // The message line, and the notice that the sign-in is kept for this run only.
  QStringList messages;
  if (const auto& error = model_->lastError(); error && !error->isEmpty()) messages << *error;
  if (const auto& notice = model_->secureStoreNotice(); notice && !notice->isEmpty()) messages << *notice;
  bannerText_->setText(messages.join(u'\n'));
  banner_->setVisible(!messages.isEmpty());
  dismissButton_->setVisible(model_->lastError().has_value());

  // Footer.
  footerDot_->setColor(running ? palette::kEmerald : palette::kMuted);
  footerText_->setText(running ? QStringLiteral("服务正在监听端口并保持同步")
                               : QStringLiteral("服务未启动，手机暂时无法在同 Wi‑Fi 下发现这台电脑"));
  footerRight_->setText(running ? QStringLiteral("雀铃 · Local Engine Running") : QStringLiteral("雀铃 · Local Engine Stopped"));
}

}  // namespace tw::desktop
