/*
 * Feeds sample cgroup texts to UnitInCgroup and compares the unit it picks, so the parsing is
 * checked without a live process.
 */
#include "pc/runtime/service_manager.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tw::runtime {
namespace {

TEST(ServiceManager, UnitOfAControlGroup) {
  const struct {
    std::string_view File;
    // nullopt stands for a text with no service unit to report, such as a path whose only service
    // element is the user manager's own.
    std::optional<std::string> Unit;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/quaybox.service\n", "quaybox.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-x.scope\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
      {"12:pids:/\n1:name=systemd:/system.slice/other.service/sub\n0::/\n", "other.service"},
      {"0::/\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceManager::UnitInCgroup(c.File), c.Unit) << c.File;
}

}  // namespace
}  // namespace tw::runtime
