// The dashboard's cards: the target folder, and the four section cards of
// the two columns (local network, remote sync, summary, recent files).
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/app/contentview.hpp"
#include "desktop/app/dashboardcard.hpp"
#include "desktop/app/recentfileslist.hpp"
#include "desktop/app/transferrow.hpp"

namespace tw::desktop {

namespace {

using Model = ServiceDashboardViewModel;

// A QLineEdit bound to a text field of the view model, both ways.
void bindField(QLineEdit* edit, Model* model, const QString& (Model::*get)() const, void (Model::*set)(const QString&),
               void (Model::*changed)()) {
  // The first value is loaded before the connections exist. Each connection below has the other
  // object as its context, so it ends when either the field or the model is destroyed.
  edit->setText((model->*get)());
  // textEdited comes only from the user's editing, not from setText(), so a value arriving from
  // the model is not sent back to it.
  QObject::connect(edit, &QLineEdit::textEdited, model, [model, set](const QString& text) { (model->*set)(text); });
  QObject::connect(model, changed, edit, [edit, model, get] {
    // While the user types, the model reports the same text back. Setting it again would move the
    // cursor to the end and clear the undo history, so equal text is left alone.
    if (edit->text() != (model->*get)()) edit->setText((model->*get)());
  });
}

// The layout of a card's content, inside the card's padding.
QVBoxLayout* cardBody(DashboardCard* card, int spacing) {
  auto* layout = new QVBoxLayout(card);
  // The card's margins move into the layout. Both kinds add up, so leaving them on the card too
  // would double the space; they must be read before the next line clears them. A section card
  // with a padding of 20 gets 8 + 20 + 1 = 29.
  layout->setContentsMargins(card->contentsMargins());
  card->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace

// Builds the folder card and keeps its field and buttons in members. The card is returned without
// a parent, so the caller must put it in a layout or delete it.
DashboardCard* ContentView::buildFolderCard() {
  auto* card = new DashboardCard(16, 14);
  QVBoxLayout* layout = cardBody(card, 12);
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
  targetField_ = makeField(QStringLiteral("请选择照片和视频保存目录"), QStringLiteral("path"));
  bindField(targetField_, model_, &Model::targetDir, &Model::setTargetDir, &Model::targetDirChanged);
  chooseButton_ = makeButton(QStringLiteral("选择目录"), DashboardButtonKind::secondary);
  openTargetButton_ = makeButton(QStringLiteral("打开目录"), DashboardButtonKind::primary);
  // Only the field stretches, so a long path gets the spare width and the buttons keep theirs.
  row->addWidget(targetField_, 1);
  row->addWidget(chooseButton_);
  row->addWidget(openTargetButton_);
  layout->addLayout(row);

  connect(chooseButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->chooseTargetDirectory(); }); });
  connect(openTargetButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->openTargetDirectory(); }); });
  return card;
}

// Builds what the section cards share: the accent dot, the title and, unless it is empty, the
// badge. The content layout comes back through body, which must not be null, and the caller
// appends its own parts below the header.
DashboardCard* ContentView::makeSectionCard(const QColor& accent, const QString& title, const QString& badge,
                                            QVBoxLayout** body) {
  auto* card = new DashboardCard(20, 18);
  // No spacing here, so each card sets the gaps between its parts itself with addSpacing().
  QVBoxLayout* layout = cardBody(card, 0);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new DotWidget(10, accent), 0, Qt::AlignVCenter);
  header->addWidget(textLabel(title, dashboardFont(16, QFont::Bold), palette::kInk), 0, Qt::AlignVCenter);
  header->addStretch(1);
  if (!badge.isEmpty()) {
    auto* b = textLabel(badge, dashboardFont(11, QFont::DemiBold, true), palette::kMuted);
    b->setObjectName(QStringLiteral("badge"));
    header->addWidget(b, 0, Qt::AlignVCenter);
  }
  layout->addLayout(header);
  *body = layout;
  return card;
}

// Adds one line per row, label on the left and value on the right, and records the value widget in
// rowValues_ under its row. A row must appear on one card only: a second use would replace the
// pointer, and the first widget could no longer be reached through the table.
void ContentView::addRows(QVBoxLayout* body, std::span<const DashboardRow> rows) {
  auto* list = new QVBoxLayout;
  list->setSpacing(0);
  for (const DashboardRow row : rows) {
    // A divider goes before each row but the first, so three rows get two dividers and none at the
    // ends.
    if (list->count() > 0) list->addWidget(divider(palette::kMist));
    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);
    const QString label = rowLabel(row);
    auto* name = textLabel(label, dashboardFont(13, QFont::Medium), palette::kSlate);
    // Labels up to this width leave the values starting at the same place in each line.
    name->setMinimumWidth(82);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    auto* value = new RowValue;
    // The name contains the visible label, so rewording a label also changes the name the widget
    // is found by.
    value->setObjectName(QStringLiteral("value:") + label);
    layout->addWidget(value, 1, Qt::AlignVCenter);
    list->addWidget(line);
    // The row's enum value is the index, so the table needs a slot for the highest value in use.
    rowValues_[static_cast<std::size_t>(row)] = value;
  }
  body->addLayout(list);
}

DashboardCard* ContentView::buildLanCard() {
  QVBoxLayout* body = nullptr;
  auto* card = makeSectionCard(palette::kBlue, QStringLiteral("同 Wi‑Fi 同步服务"), QString(), &body);
  lanHint_ = textLabel(QString(), dashboardFont(12), palette::kSlate);
  // Wrapping lets the hint grow downwards; otherwise its full line would set the least width of
  // the card. The label starts empty and is kept in a member so that its text can be set later.
  lanHint_->setWordWrap(true);
  body->addSpacing(6);
  body->addWidget(lanHint_);
  body->addSpacing(8);
  addRows(body, kLanRows);
  return card;
}

// Builds the card from top to bottom: hint, rows, relay line, the two sign-in fields with the code
// label between them, then the buttons. The widgets whose state can change later are kept in
// members; the fixed hint is a local.
DashboardCard* ContentView::buildRemoteCard() {
  QVBoxLayout* body = nullptr;
  auto* card = makeSectionCard(palette::kIndigo, QStringLiteral("远程同步服务"), QString(), &body);
  auto* hint = textLabel(QStringLiteral("手机不在同一 Wi‑Fi 时，可通过端到端加密中转同步到这台电脑。"), dashboardFont(12),
                         palette::kSlate);
  hint->setWordWrap(true);
  body->addSpacing(6);
  body->addWidget(hint);
  body->addSpacing(8);
  addRows(body, kRemoteRows);
  body->addSpacing(10);

  // The relay in use, and the way to change it.
  auto* relay = new QHBoxLayout;
  relay->setSpacing(8);
  relayLabel_ = new ElidedLabel;
  relayLabel_->setObjectName(QStringLiteral("relayAddress"));
  styleText(relayLabel_, dashboardFont(12), palette::kMuted);
  // With Ignored the length of the address has no say in the layout, so a long one cannot widen
  // the card. The stretch below gives the label whatever the button leaves over.
  relayLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  changeRelayButton_ = new QPushButton(QStringLiteral("更改"));
  changeRelayButton_->setObjectName(QStringLiteral("更改"));
  changeRelayButton_->setProperty("kind", QStringLiteral("link"));
  changeRelayButton_->setCursor(Qt::PointingHandCursor);
  // The button's own sheet wins over the window's rules for links, which ask for 13px text and
  // more padding; the colours still come from there.
  changeRelayButton_->setStyleSheet(QStringLiteral("QPushButton { font-size: 12px; padding: 0px 2px; }"));
  relay->addWidget(relayLabel_, 1, Qt::AlignVCenter);
  relay->addWidget(changeRelayButton_, 0, Qt::AlignVCenter);
  body->addLayout(relay);
  body->addSpacing(10);
  connect(changeRelayButton_, &QPushButton::clicked, this, [this] { changeRelayAddress(); });

  auto* controls = new QVBoxLayout;
  controls->setSpacing(10);
  emailField_ = makeField(QStringLiteral("邮箱地址"), QStringLiteral("plain"));
  bindField(emailField_, model_, &Model::remoteEmail, &Model::setRemoteEmail, &Model::remoteEmailChanged);
  devCodeLabel_ = textLabel(QString(), dashboardFont(12), palette::kSlate);
  devCodeLabel_->setObjectName(QStringLiteral("devCode"));
  // Lets the user select the code with the mouse and copy it into the field below.
  devCodeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeField_ = makeField(QStringLiteral("验证码"), QStringLiteral("plain"));
  bindField(codeField_, model_, &Model::verificationCode, &Model::setVerificationCode, &Model::verificationCodeChanged);
  controls->addWidget(emailField_);
  controls->addWidget(devCodeLabel_);
  controls->addWidget(codeField_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  requestCodeButton_ = makeButton(QStringLiteral("获取验证码"), DashboardButtonKind::secondary);
  enableButton_ = makeButton(kEnableRemoteText, DashboardButtonKind::secondary);
  disableButton_ = makeButton(kDisableRemoteText, DashboardButtonKind::outlineDestructive);
  disableButton_->setAccessibleDescription(QStringLiteral("destructive"));
  cancelRemoteButton_ = makeButton(QStringLiteral("取消"), DashboardButtonKind::secondary);
  cancelRemoteButton_->setObjectName(QStringLiteral("cancelRemoteRequest"));
  buttons->addWidget(requestCodeButton_);
  buttons->addWidget(enableButton_);
  buttons->addWidget(cancelRemoteButton_);
  buttons->addWidget(disableButton_);
  buttons->addStretch(1);
  controls->addLayout(buttons);
  // Why signing in is not possible yet.
  signInHint_ = textLabel(QStringLiteral("请先启动服务，再登录远程同步。"), dashboardFont(12), palette::kSlate);
  signInHint_->setObjectName(QStringLiteral("signInHint"));
  signInHint_->setWordWrap(true);
  controls->addWidget(signInHint_);
  body->addLayout(controls);

  // Each press starts one task; the view model's in-flight flags and entry
  // conditions make a second press while one runs do nothing.
  connect(requestCodeButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->requestVerificationCode(); }); });
  connect(enableButton_, &QPushButton::clicked, model_, [this] { act([this] { model_->enableRemoteSync(); }); });
  // Cancel calls the model directly, without the act() that the two buttons before it go through.
  connect(cancelRemoteButton_, &QPushButton::clicked, model_, [this] { model_->cancelRemoteRequest(); });
  // Nothing happens until the user confirms. Pending work is then abandoned first, and turning
  // remote sync off is passed along as the step that follows it.
  actWhenConfirmed(disableButton_, kDisableRemoteText,
                   QStringLiteral("关闭后，这台电脑不再通过远程中转接收文件，并退出当前账号；尚未接收的文件不会继续接收。确定关闭吗？"),
                   QStringLiteral("关闭"), [this] {
                     // The callback may be called after the model is gone. It holds a QPointer,
                     // which turns null at that moment, and then does nothing.
                     QPointer<Model> guard(model_);
                     model_->abandonPendingQuietly([guard] {
                       if (guard) guard->disableRemoteSync();
                     });
                   });
  return card;
}

DashboardCard* ContentView::buildSummaryCard() {
  QVBoxLayout* body = nullptr;
  auto* card = makeSectionCard(palette::kEmerald, QStringLiteral("同步概况"), QStringLiteral("STATUS · SYNCED"), &body);
  body->addSpacing(8);
  addRows(body, kSummaryRows);
  // The button is a local, not a member; code that needs it later can find it by its object name.
  auto* checkButton = makeButton(QStringLiteral("立即校验资料库"), DashboardButtonKind::secondary);
  checkButton->setObjectName(QStringLiteral("libraryCheckButton"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(checkButton);
  // Keeps the button at its natural width on the left instead of filling the card.
  buttons->addStretch(1);
  body->addSpacing(8);
  body->addLayout(buttons);
  connect(checkButton, &QPushButton::clicked, model_, [this] { act([this] { model_->startLibraryCheck(); }); });
  return card;
}

DashboardCard* ContentView::buildRecentCard() {
  QVBoxLayout* body = nullptr;
  // The badge is fixed text and does not follow the number of files the list shows.
  auto* card = makeSectionCard(palette::kCyan, QStringLiteral("最近同步"), QStringLiteral("最新 5 条"), &body);
  body->addSpacing(8);
  // An empty layout that holds the place above the list until showTransfers() puts a row in it. It
  // takes no widget now, so the card works without a monitor.
  transferSlot_ = new QVBoxLayout;
  body->addLayout(transferSlot_);
  recentFiles_ = new RecentFilesList;
  // The list only reports what was asked for; the model opens the file or shows its folder.
  connect(recentFiles_, &RecentFilesList::openFileRequested, model_, &ServiceDashboardViewModel::openReceivedFile);
  connect(recentFiles_, &RecentFilesList::showInFolderRequested, model_,
          &ServiceDashboardViewModel::showReceivedFileInFolder);
  body->addWidget(recentFiles_);
  return card;
}

void ContentView::showTransfers(TransferMonitor* monitor) {
  // Only the first call adds a row: a later one changes nothing, even with another monitor.
  // buildRecentCard() must have run before, since it creates the slot.
  if (transferSlot_->count() > 0) return;
  transferSlot_->addWidget(new TransferRow(monitor));
}

}  // namespace tw::desktop
