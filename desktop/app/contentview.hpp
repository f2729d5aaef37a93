// The one window of the desktop app: a dashboard over the view model. It
// lays out the cards, each a widget owning its controls (one action per
// control, each enabled by one of the view model's conditions), and tells
// them to refresh when the view model changes. It keeps no state of its own
// beyond the text fields' editing. What each row shows comes from
// desktop/core/dashboardrows.hpp.
#pragma once

#include <QWidget>

#include "desktop/app/dashboardwidgets.hpp"
#include "desktop/core/dashboardrows.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/transfermonitor.hpp"

class QScreen;
class QScrollArea;

namespace tw::desktop {

class ActionBar;
class DashboardFooter;
class FolderCard;
class LanCard;
class MessageBanner;
class RecentCard;
class RecentFilesList;
class RemoteCard;
class SummaryCard;

class ContentView : public QWidget {
  Q_OBJECT
 public:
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
  RecentFilesList* recentFiles() const;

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

  QWidget* buildHeader();
  void refresh();
  void showNewMessage();

  ServiceDashboardViewModel* model_;
  bool appeared_ = false;
  QMetaObject::Connection screenArea_;
  QScrollArea* scroll_ = nullptr;
  MessageBanner* banner_ = nullptr;
  FolderCard* folderCard_ = nullptr;
  ActionBar* actionBar_ = nullptr;
  LanCard* lanCard_ = nullptr;
  RemoteCard* remoteCard_ = nullptr;
  SummaryCard* summaryCard_ = nullptr;
  RecentCard* recentCard_ = nullptr;
  DashboardFooter* footer_ = nullptr;
};

}  // namespace tw::desktop
