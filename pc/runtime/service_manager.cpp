#include "pc/runtime/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "common/fsutil.hpp"

namespace tw::runtime {

namespace {

// A status line must stay one line: a line break would start a new field.
std::string oneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// /proc/PID/cgroup of a unified hierarchy is one line; a few kilobytes hold
// any hybrid one too.
constexpr std::size_t kMaxCgroupFile = 16 * 1024;

}  // namespace

ServiceManager ServiceManager::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return ServiceManager(socket != nullptr && *socket != '\0');
}

// A manager that no longer listens is no reason to stop serving, so what
// sd_notify returns is not examined.
void ServiceManager::Ready(std::string_view status) const {
  if (!enabled_) return;
  const std::string msg = "READY=1\nSTATUS=" + oneLine(status);
  (void)sd_notify(0, msg.c_str());
}

void ServiceManager::Status(std::string_view status) const {
  if (!enabled_) return;
  const std::string msg = "STATUS=" + oneLine(status);
  (void)sd_notify(0, msg.c_str());
}

void ServiceManager::Stopping() const {
  if (!enabled_) return;
  (void)sd_notify(0, "STOPPING=1");
}

// Lines are "ID:CONTROLLERS:PATH"; a unit's processes sit in a path whose
// last "*.service" element names it (".../app.slice/quaybox.service"). The
// user manager's own unit (user@1000.service) holds every user unit and is
// none of them.
std::optional<std::string> ServiceManager::UnitOf(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/cgroup", kMaxCgroupFile);
  if (!text) return std::nullopt;
  return UnitInCgroup(*text);
}

std::optional<std::string> ServiceManager::UnitInCgroup(std::string_view cgroupFile) {
  std::string_view rest = cgroupFile;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string_view::npos) continue;
    std::string_view path = line.substr(colon + 1);
    while (!path.empty()) {
      const auto slash = path.rfind('/');
      const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
      if (last.size() > 8 && last.ends_with(".service") && !last.starts_with("user@")) return std::string(last);
      if (slash == std::string_view::npos) break;
      path = path.substr(0, slash);
    }
  }
  return std::nullopt;
}

}  // namespace tw::runtime
