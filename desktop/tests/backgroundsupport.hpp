// Shared by the tray and background tests: a view model over settings in a
// temporary folder, with no engine of its own and an optional stand-in for
// the user service.
#pragma once

#include <QSettings>
#include <QTemporaryDir>

#include <memory>

#include "desktop/core/autostart.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/tokenstore.hpp"
#include "desktop/core/userservice.hpp"

namespace tw::desktop::testing {

struct Surroundings {
  QTemporaryDir dir;
  QSettings settings{dir.filePath("Pipwren.conf"), QSettings::IniFormat};

  std::unique_ptr<ServiceDashboardViewModel> model(std::shared_ptr<UserService> service = {}) {
    ServiceDashboardViewModel::Environment env;
    env.settings = &settings;
    env.tokenStore = std::make_unique<MemoryTokenStore>();
    env.defaultCloudBaseURL = QStringLiteral("https://relay.example");
    env.hostName = QStringLiteral("Host");
    env.processOptions = ServiceProcessController::Options{.appDirectory = QString(), .checkoutDirectory = QString(),
                                                           .engineRecordPath = dir.filePath("engine.pid")};
    env.userService = std::move(service);
    return std::make_unique<ServiceDashboardViewModel>(std::move(env));
  }
  // A start-at-login entry under this folder, for an app installed in /usr/bin.
  Autostart autostart() const { return Autostart(dir.filePath("config"), "/usr/bin/Pipwren"); }
};

}  // namespace tw::desktop::testing
