// A plain window over the dashboard view model: it shows the published
// fields and calls the actions. It holds no behaviour of its own.
#pragma once

#include <QWidget>

#include "desktop/core/platform.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tw::desktop {

// The folder chooser of this platform.
class FileDialogDirectoryAccess : public DirectoryAccess {
 public:
  std::optional<QString> chooseDirectory() override;
};

// Opens URLs with the desktop's default handler.
class DesktopUrlOpener : public UrlOpener {
 public:
  void open(const QUrl& url) override;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(ServiceDashboardViewModel* model, QWidget* parent = nullptr);

 private:
  void refresh();

  ServiceDashboardViewModel* model_;
  QLabel* status_;
  QLabel* targetDir_;
  QLabel* adminURL_;
  QLabel* pairing_;
  QLabel* boundDevice_;
  QLabel* counts_;
  QLabel* cloud_;
  QLabel* devCode_;
  QLabel* message_;
  QLabel* notice_;
  QLineEdit* baseURL_;
  QLineEdit* email_;
  QLineEdit* code_;
  QLineEdit* computerName_;
  QPushButton* choose_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* requestCode_;
  QPushButton* enable_;
  QPushButton* disable_;
  QPushButton* reset_;
  QPushButton* openTarget_;
  QPushButton* openLogs_;
};

}  // namespace tw::desktop
