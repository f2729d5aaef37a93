// The one window of the desktop app: a dashboard over the view model. It
// shows the view model's fields and the engine's status, calls one action
// per control and enables each control by one of the view model's
// conditions. It keeps no state of its own beyond the text fields' editing.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>

#include "desktop/app/dashboardstyle.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/transfermonitor.hpp"

class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tw::desktop {

class DashboardCard;

// The folder chooser of this platform.
class FileDialogDirectoryAccess : public DirectoryAccess {
 public:
  std::optional<QString> chooseDirectory(const QString& startDirectory) override;
};

// Opens URLs with the desktop's default handler.
class DesktopUrlOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override;
};

// The text shown for the engine's last cloud receive error.
QString friendlyReceiveError(const QString& error);

// An engine time (RFC 3339 in UTC) as local time in the system's short
// format; a text that is not such a time is shown as it is.
QString localTimeText(const QString& engineTime);

// The styles of a row's value. failedTime: a time whose event failed.
enum class ValueStyle { plain, green, running, time, failedTime, address, code, chip };

// A filled circle.
class DotWidget : public QWidget {
 public:
  DotWidget(int diameter, QColor color, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  const QColor& color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// One line of text cut short with an ellipsis when it does not fit.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A row value: an optional dot and a label styled by ValueStyle.
class RowValue : public QWidget {
 public:
  explicit RowValue(QWidget* parent = nullptr);
  void set(const QString& text, ValueStyle style);
  QLabel* label() const { return label_; }
  DotWidget* dot() const { return dot_; }
  ValueStyle style() const { return style_; }

 private:
  DotWidget* dot_;
  QLabel* label_;
  ValueStyle style_ = ValueStyle::plain;
  bool styled_ = false;
};

class ContentView : public QWidget {
  Q_OBJECT
 public:
  // The size the window opens at when the screen has room for it.
  static constexpr int defaultWidth = 1080;
  static constexpr int defaultHeight = 760;
  // The smallest size: it fits a 1366x768 screen at 100 % and a 1280x800
  // screen at 125 % (1024x640) with a panel and a title bar.
  static constexpr int minimumWidth = 960;
  static constexpr int minimumHeight = 540;

  explicit ContentView(ServiceDashboardViewModel* model, QWidget* parent = nullptr);

  // The opening size on a screen whose free area is available: the default
  // size, made smaller to fit, never below the minimum.
  static QSize initialSize(const QSize& available);

  ServiceDashboardViewModel* model() const { return model_; }
  // The value of the row labelled label, or null.
  RowValue* rowValue(const QString& label) const;

  // Shows what monitor reports arriving as the first row of the recent-files card.
  void showTransfers(TransferMonitor* monitor);

 signals:
  // Ctrl+Q.
  void quitRequested();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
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
  // Rows separated by dividers; each added row's value is kept by its label.
  void addRow(QVBoxLayout* rows, const QString& label);

  void refresh();
  void rebuildRecentFiles();
  // Runs an action the user started: a standing message gives way to it.
  void act(const std::function<void()>& action);
  // Asks once in a small dialog; true when the user confirms.
  bool confirm(const QString& title, const QString& text, const QString& confirmText);
  // The small dialog that changes the relay address.
  void changeRelayAddress();
  void showNewMessage();

  ServiceDashboardViewModel* model_;
  bool appeared_ = false;
  QHash<QString, RowValue*> rowValues_;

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
  QLabel* relayLabel_ = nullptr;
  QPushButton* changeRelayButton_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QPushButton* dismissButton_ = nullptr;
  QVBoxLayout* recentList_ = nullptr;
  QVBoxLayout* transferSlot_ = nullptr;
  QWidget* banner_ = nullptr;
  QLabel* bannerText_ = nullptr;
  DotWidget* footerDot_ = nullptr;
  QLabel* footerText_ = nullptr;
  QLabel* footerRight_ = nullptr;
};

}  // namespace tw::desktop
