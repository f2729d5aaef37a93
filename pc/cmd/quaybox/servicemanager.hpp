// Telling a service manager (systemd) what the service is doing. The engine
// speaks only when the manager asked for it by setting NOTIFY_SOCKET in its
// environment; run any other way, every call does nothing.
#pragma once

#include <string_view>

namespace tw::quaybox {

class ServiceManager {
 public:
  // Speaks when NOTIFY_SOCKET names a socket.
  static ServiceManager FromEnvironment();
  explicit ServiceManager(bool enabled) : enabled_(enabled) {}

  // The service is up and serving; status is a line for `systemctl status`.
  void Ready(std::string_view status) const;
  // The service has begun to stop.
  void Stopping() const;

 private:
  bool enabled_;
};

}  // namespace tw::quaybox
