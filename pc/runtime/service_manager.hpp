// Telling a service manager (systemd) what the service is doing. The engine
// speaks only when the manager asked for it by setting NOTIFY_SOCKET in its
// environment; run any other way, every call does nothing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tw::runtime {

class ServiceManager {
 public:
  // Speaks when NOTIFY_SOCKET names a socket.
  static ServiceManager FromEnvironment();
  explicit ServiceManager(bool enabled) : enabled_(enabled) {}

  // Whether a service manager runs this process and listens.
  bool Enabled() const { return enabled_; }

  // The service is up and serving; status is a line for `systemctl status`.
  void Ready(std::string_view status) const;
  // A new line for `systemctl status`, the state unchanged.
  void Status(std::string_view status) const;
  // The service has begun to stop.
  void Stopping() const;

  // The systemd unit ("quaybox.service") whose control group holds process
  // pid, read from /proc; nothing for a process outside any service unit.
  static std::optional<std::string> UnitOf(pid_t pid);
  // The same from the text of a /proc/PID/cgroup file.
  static std::optional<std::string> UnitInCgroup(std::string_view cgroupFile);

 private:
  bool enabled_;
};

}  // namespace tw::runtime
