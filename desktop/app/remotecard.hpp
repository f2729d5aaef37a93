// The remote sync card: the cloud receive rows, the relay address with the
// way to change it, and the sign-in (e-mail, code request, code, switch on)
// with the switch-off.
#pragma once

#include <QString>

#include "desktop/app/sectioncard.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tw::desktop {

class RemoteCard : public SectionCard {
  Q_OBJECT
 public:
  // The one word for switching cloud receiving on and off, in every label.
  static inline const QString kEnableRemoteText = QStringLiteral("开启远程同步");
  static inline const QString kDisableRemoteText = QStringLiteral("关闭远程同步");

  explicit RemoteCard(ServiceDashboardViewModel* model, QWidget* parent = nullptr);
  void refresh(const DashboardFacts& facts);

 private:
  // The small dialog that changes the relay address.
  void changeRelayAddress();

  ServiceDashboardViewModel* model_;
  QLabel* relayLabel_;
  QPushButton* changeRelayButton_;
  QLineEdit* emailField_;
  QLabel* devCodeLabel_;
  QLineEdit* codeField_;
  QPushButton* requestCodeButton_;
  QPushButton* enableButton_;
  QPushButton* disableButton_;
  QPushButton* cancelButton_;
  QLabel* signInHint_;
};

}  // namespace tw::desktop
