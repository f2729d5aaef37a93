/*
 * Lays out the dashboard window and keeps it in step with the view model. The constructor builds
 * the banner, header, cards and footer and routes the model's change signals into refresh(), which
 * takes one snapshot of the facts and hands it on. The first show event starts following the
 * window's screen and queues the model's onAppear(). The size limits come from static functions of
 * the screen's free area, so fitToScreen() can apply them again when that area changes.
 */
#include "desktop/app/contentview.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "desktop/app/actionbar.hpp"
#include "desktop/app/dashboardcard.hpp"
#include "desktop/app/dashboardfooter.hpp"
#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/desktopplatform.hpp"
#include "desktop/app/foldercard.hpp"
#include "desktop/app/lancard.hpp"
#include "desktop/app/messagebanner.hpp"
#include "desktop/app/recentcard.hpp"
#include "desktop/app/remotecard.hpp"
#include "desktop/app/summarycard.hpp"

namespace tw::desktop {

namespace {
using Model = ServiceDashboardViewModel;
}  // namespace

ContentView::ContentView(ServiceDashboardViewModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  setWindowTitle(QStringLiteral("雀铃"));
  // The content scrolls, so the window may be smaller than its default size.
  resize(kDefaultWidth, kDefaultHeight);
  // A first fit before the window is visible, so that it does not open larger than the screen;
  // showEvent() fits it again.
  fitToScreen();
  setAutoFillBackground(true);
  QPalette page = palette();
  page.setColor(QPalette::Window, palette::kPage);
  setPalette(page);
  setFont(dashboardFont(13));
  // Set on the window, the sheet reaches the widgets inside it. The arg() call belongs to the last
  // literal only, so a percent sign in the two sheets before it is left alone.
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
  // Makes the content follow the width and height of the visible area; without it the cards would
  // keep their own preferred size.
  scroll->setWidgetResizable(true);
  // Across only on a screen too small for the content's width.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Not a Tab stop of its own, which would show no focus: Tab moves through
  // the controls, and the area scrolls to the one that has the focus.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget;
  // The style sheet above finds this widget by its name to give it the page colour.
  content->setObjectName(QStringLiteral("content"));
  auto* column = new QVBoxLayout(content);
  // Cards carry their shadow margin on every side: the column's margins and
  // spacing leave that out, and the plain rows get it back as margins.
  column->setContentsMargins(28 - m, 28, 28 - m, 28 - m);
  // With m = 8 the layout puts 12 pixels between items; the shadow margin of the card above or
  // below adds 8, which makes the visible gap 20.
  column->setSpacing(20 - m);
  const auto plain = [](QWidget* w) {
    w->setContentsMargins(m, 0, m, 0);
    return w;
  };
  // Messages sit at the top of the scrolling area, where the eye is.
  auto* bannerBox = new QWidget;
  auto* bannerLayout = new QVBoxLayout(bannerBox);
  bannerLayout->setContentsMargins(m, 0, m, 0);
  bannerLayout->addWidget(banner_ = new MessageBanner(model_));
  column->addWidget(bannerBox);
  column->addWidget(plain(buildHeader()));
  column->addWidget(folderCard_ = new FolderCard(model_));
  column->addWidget(plain(actionBar_ = new ActionBar(model_)));

  auto* columns = new QHBoxLayout;
  // Here a card on each side brings its own margin, so 24 - 16 = 8 in the layout shows as 24.
  // Stacked cards work the same way: 4 in the layout shows as 20.
  columns->setSpacing(24 - 2 * m);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  left->setSpacing(20 - 2 * m);
  right->setSpacing(20 - 2 * m);
  left->addWidget(lanCard_ = new LanCard(model_));
  left->addWidget(remoteCard_ = new RemoteCard(model_));
  // Takes up the spare height, so that the cards of the shorter column stay at the top at their
  // own height.
  left->addStretch(1);
  right->addWidget(summaryCard_ = new SummaryCard(model_));
  right->addWidget(recentCard_ = new RecentCard(model_));
  right->addStretch(1);
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  column->addLayout(columns);
  column->addStretch(1);
  scroll->setWidget(content);
  root->addWidget(scroll, 1);
  // The footer is outside the scroll area and stays in view while the content scrolls.
  root->addWidget(footer_ = new DashboardFooter);

  // The list has one element type, so a signal can join it only if it has the same signature as
  // the others. A refresh() that changed one of these values in the model would set itself off
  // again.
  const auto changes = {&Model::targetDirChanged,      &Model::statusTextChanged,
                        &Model::adminURLTextChanged,   &Model::devCodeChanged,
                        &Model::cloudComputerIDChanged, &Model::lastErrorChanged,
                        &Model::serviceStatusChanged,  &Model::secureStoreNoticeChanged,
                        &Model::isRequestingCodeChanged, &Model::isEnablingRemoteSyncChanged,
                        &Model::derivedChanged};
  for (auto signal : changes) connect(model_, signal, this, &ContentView::refresh);
  // Slots run in the order they were connected, so the banner already holds the new message when
  // this one scrolls up to it.
  connect(model_, &Model::lastErrorChanged, this, &ContentView::showNewMessage);
  connect(model_, &Model::cloudBaseURLTextChanged, this, &ContentView::refresh);

  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  // Works in whichever window of the app is active, not just in this one.
  quit->setContext(Qt::ApplicationShortcut);
  connect(quit, &QShortcut::activated, this, &ContentView::quitRequested);

  refresh();
}

QSize ContentView::minimumSizeFor(const QSize& available) {
  // An 800x500 area gives a minimum of 800x500, and a 1366x700 area gives 960x540. The lower bound
  // of 1 keeps the size valid when the area is empty or the frame is larger than the screen's free
  // area.
  return QSize(std::max(1, std::min(kMinimumWidth, available.width())),
               std::max(1, std::min(kMinimumHeight, available.height())));
}

QSize ContentView::initialSize(const QSize& available) {
  // A 1024x640 area cuts the default 1080x760 down to 1024x640. The minimum is applied last, so an
  // empty area still gives 1x1.
  return QSize(kDefaultWidth, kDefaultHeight).boundedTo(available).expandedTo(minimumSizeFor(available));
}

void ContentView::fitToScreen() {
  const QScreen* shown = screen();
  if (shown == nullptr) return;
  // The frame the window system adds (known once shown) takes its share.
  const QSize frame = isVisible() ? frameGeometry().size() - size() : QSize(0, 0);
  const QSize available = shown->availableGeometry().size() - frame;
  // The minimum has to come down first, because resize() cannot go below the one in force.
  setMinimumSize(minimumSizeFor(available));
  // This step only shrinks the window: a size that fits is kept, and a larger screen does not
  // bring the default size back.
  if (size().width() > available.width() || size().height() > available.height()) resize(size().boundedTo(available));
}

void ContentView::followScreen(QScreen* screen) {
  // Drops the previous screen, whose changes would otherwise still refit the window. On the first
  // call the connection is empty and this does nothing.
  disconnect(screenArea_);
  if (screen != nullptr) screenArea_ = connect(screen, &QScreen::availableGeometryChanged, this, &ContentView::fitToScreen);
  fitToScreen();
}

void ContentView::showNewMessage() {
  // A new message is scrolled into view; the banner is the column's first item.
  if (model_->lastError() && !model_->lastError()->isEmpty()) scroll_->verticalScrollBar()->setValue(0);
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  fitToScreen();
  // Hiding and showing the window again brings another show event. The fit above is repeated, but
  // the connections and the opening task below must happen once.
  if (appeared_) return;
  appeared_ = true;
  // The native window does not exist yet in the constructor, so its screen can only be followed
  // from here.
  if (QWindow* window = windowHandle()) {
    connect(window, &QWindow::screenChanged, this, &ContentView::followScreen);
    followScreen(window->screen());
  }
  // The window's opening task: the first status read, and polling when an
  // engine from an earlier run still answers.
  QPointer<Model> model(model_);
  // Runs from the event loop, after this show event has been handled.
  QTimer::singleShot(0, model_, [model] {
    if (model) model->onAppear();
  });
}

RowValue* ContentView::rowValue(DashboardRow row) const {
  // Asks the cards in turn and returns the first match. The result is null when none of the three
  // has the row, so callers must check it.
  for (const SectionCard* card : std::initializer_list<const SectionCard*>{lanCard_, remoteCard_, summaryCard_}) {
    if (RowValue* value = card->rowValue(row)) return value;
  }
  return nullptr;
}

RecentFilesList* ContentView::recentFiles() const { return recentCard_->files(); }

void ContentView::showTransfers(TransferMonitor* monitor) { recentCard_->showTransfers(monitor); }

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

void ContentView::refresh() {
  // Taken once for the whole pass, so that the cards and the footer cannot disagree about the
  // state they show.
  const DashboardFacts facts = DashboardFacts::of(*model_);
  folderCard_->refresh();
  actionBar_->refresh();
  lanCard_->refresh(facts);
  remoteCard_->refresh(facts);
  summaryCard_->refresh(facts);
  banner_->refresh();
  footer_->refresh(facts.isServiceRunning);
}

}  // namespace tw::desktop
