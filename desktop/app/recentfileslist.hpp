// The recent-files card's list: the first five received files of the
// engine's status, or a line saying there are none.
#pragma once

#include <QWidget>

#include <optional>

#include "desktop/core/servicestatus.hpp"

class QVBoxLayout;

namespace tw::desktop {

class RecentFilesList : public QWidget {
 public:
  static constexpr int kShown = 5;

  explicit RecentFilesList(QWidget* parent = nullptr);
  // Rebuilds the list from status (none: the empty line).
  void setStatus(const std::optional<ServiceStatus>& status);

 private:
  QWidget* entry(const RecentSyncRecord& record) const;

  QVBoxLayout* list_;
};

}  // namespace tw::desktop
