// The one window of the desktop app: a dashboard over the view model. It
// shows the view model's fields and the engine's status, calls one action
// per control and enables each control by one of the view model's
// conditions. It keeps no state of its own beyond the text fields' editing.
//
// contentview.cpp lays the window out and keeps it current (refresh());
// dashboardcards.cpp builds the cards. What each row shows comes from
// desktop/core/dashboardrows.hpp.
#pragma once

#include <QLabel>
#include <QWidget>

#include <array>
#include <functional>
#include <span>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/dashboardwidgets.hpp"
#include "desktop/app/desktopplatform.hpp"
#include "desktop/core/dashboardrows.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/transfermonitor.hpp"

class QLineEdit;
class QPushButton;
class QScreen;
class QScrollArea;
class QVBoxLayout;

namespace tw::desktop {

class DashboardCard;
class RecentFilesList;

class ContentView : public QWidget {
  Q_OBJECT
 public:
  // The one word for switching cloud receiving on and off, in every label.
  static inline const QString kEnableRemoteText = QStringLiteral("开启远程同步");
  static inline const QString kDisableRemoteText = QStringLiteral("关闭远程同步");

  // The size the window opens at when the screen has room for it.
  static constexpr int kDefaultWidth = 1080;
  static constexpr int kDefaultHeight = 760;
  // The smallest size where the content fits across: it fits a 1366x768
  // screen at 100 % and a 1280x800 screen at 125 % (1024x640) with a panel
  // and a title bar. On a smaller screen (a larger scale) the minimum is the
  // screen's free area and the content scrolls.
  static constexpr int kMinimumWidth = 960;
  static constexpr int kMinimumHeight = 540;

  explicit ContentView(ServiceDashboardViewModel* model, QWidget* parent = nullptr);

  // The minimum size on a screen whose free area (for the window without
  // its frame) is available: never larger than that area.
  static QSize minimumSizeFor(const QSize& available);
  // The opening size on such a screen: the default size, made smaller to
  // fit, never below the minimum.
  static QSize initialSize(const QSize& available);

  ServiceDashboardViewModel* model() const { return model_; }
  RowValue* rowValue(DashboardRow row) const;

  // Shows what monitor reports arriving as the first row of the recent-files card.
  void showTransfers(TransferMonitor* monitor);
  RecentFilesList* recentFiles() const { return recentFiles_; }

 signals:
  // Ctrl+Q.
  void quitRequested();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Keeps the minimum size within the free area of the window's screen and
  // the window on it, as the screen, its free area or the scale changes.
  void fitToScreen();
  void followScreen(QScreen* screen);

  using Model = ServiceDashboardViewModel;

  QWidget* buildHeader();
  DashboardCard* buildFolderCard();
  QWidget* buildActionRow();
  DashboardCard* buildLanCard();
  DashboardCard* buildRemoteCard();
  DashboardCard* buildSummaryCard();
  DashboardCard* buildRecentCard();
  QWidget* buildBanner();
  QWidget* buildFooter();

  QPushButton* makeButton(const QString& text, DashboardButtonKind kind);
  QLineEdit* makeField(const QString& placeholder, const QString& kind);
  // A card with a header: an accent dot, the title and an optional badge.
  DashboardCard* makeSectionCard(const QColor& accent, const QString& title, const QString& badge,
                                 QVBoxLayout** body);
  // The rows, separated by dividers, at the end of body.
  void addRows(QVBoxLayout* body, std::span<const DashboardRow> rows);

  void refresh();
  // Runs an action the user started: a standing message gives way to it.
  void act(const std::function<void()>& action);
  // Asks once in a small dialog; true when the user confirms.
  bool confirm(const QString& title, const QString& text, const QString& confirmText);
  // A press of button asks once, then runs action as act() does.
  void actWhenConfirmed(QPushButton* button, const QString& title, const QString& text, const QString& confirmText,
                        std::function<void()> action);
  // The small dialog that changes the relay address.
  void changeRelayAddress();
  void showNewMessage();

  ServiceDashboardViewModel* model_;
  bool appeared_ = false;
  QMetaObject::Connection screenArea_;
  // Indexed by DashboardRow.
  std::array<RowValue*, kDashboardRowCount> rowValues_{};

  QLineEdit* targetField_ = nullptr;
  QPushButton* chooseButton_ = nullptr;
  QPushButton* openTargetButton_ = nullptr;
  QPushButton* startButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QPushButton* refreshButton_ = nullptr;
  QPushButton* resetButton_ = nullptr;
  QPushButton* openLogButton_ = nullptr;
  QPushButton* adminLink_ = nullptr;
  QLabel* lanHint_ = nullptr;
  QLineEdit* emailField_ = nullptr;
  QLabel* devCodeLabel_ = nullptr;
  QLineEdit* codeField_ = nullptr;
  QPushButton* requestCodeButton_ = nullptr;
  QPushButton* enableButton_ = nullptr;
  QPushButton* disableButton_ = nullptr;
  QPushButton* cancelRemoteButton_ = nullptr;
  QLabel* signInHint_ = nullptr;
  QLabel* relayLabel_ = nullptr;
  QPushButton* changeRelayButton_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QPushButton* dismissButton_ = nullptr;
  QVBoxLayout* transferSlot_ = nullptr;
  RecentFilesList* recentFiles_ = nullptr;
  QWidget* banner_ = nullptr;
  QLabel* bannerText_ = nullptr;
  DotWidget* footerDot_ = nullptr;
  QLabel* footerText_ = nullptr;
  QLabel* footerRight_ = nullptr;
};

}  // namespace tw::desktop
