#include "pc/cmd/quaybox/servicemanager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace tw::quaybox {

namespace {

// A status line must stay one line: a line break would start a new field.
std::string oneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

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

void ServiceManager::Stopping() const {
  if (!enabled_) return;
  (void)sd_notify(0, "STOPPING=1");
}

}  // namespace tw::quaybox
