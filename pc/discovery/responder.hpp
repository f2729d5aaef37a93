// The engine's advertisement on the local network, published through
// avahi-daemon (the system's mDNS/DNS-SD responder) over the D-Bus system bus.
//
// Register publishes one instance of kServiceType in kDomain on every
// multicast-capable interface the daemon serves, at the given port and with
// TXTRecords in their order. A background thread of its own then keeps the
// advertisement alive until Shutdown:
//   - on a name collision it takes the alternative name the daemon proposes
//     ("Tidewell-Name #2") and registers again;
//   - when the daemon (or the bus) goes away and comes back, it registers
//     again as soon as the daemon is back.
//
// The start-up contract, as seen by the caller of Register:
//   - the daemon accepted the registration: a Responder whose Unreachable()
//     is empty;
//   - no daemon could be reached (no system bus, or no avahi-daemon on it): a
//     Responder all the same, whose Unreachable() holds the reason
//     (ErrResponderUnreachable). Start-up goes on; the service is published
//     as soon as the daemon appears;
//   - the daemon refused the registration (publishing not permitted, invalid
//     record, ...), or the responder could not start its thread: an error
//     (ErrRegistrationRefused for a refusal). Start-up fails.
// Register waits at most kSettleTime for the daemon's answer; a daemon that
// is still busy with its own host name by then is given the registration
// later, and the call succeeds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tw::discovery {

inline constexpr ErrorKind ErrResponderUnreachable{"mdns responder not reachable"};
inline constexpr ErrorKind ErrRegistrationRefused{"mdns registration refused"};
inline constexpr ErrorKind ErrInvalidPort{"invalid port"};

inline constexpr std::chrono::seconds kSettleTime{5};

class Responder {
 public:
  struct Impl;

  explicit Responder(std::unique_ptr<Impl> impl);
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Shuts down (see Shutdown).
  ~Responder();

  // Set when no daemon could be reached at registration; the reason is
  // recognised as ErrResponderUnreachable. Fixed once Register returned.
  const std::optional<Error>& Unreachable() const;

  // The instance name asked of the daemon now: ServiceName of the computer
  // name (cut to the 63 bytes a DNS label holds), or the alternative taken
  // after a name collision.
  std::string InstanceName() const;

  // Publishes the service afresh, so that it is announced again on the
  // interfaces and addresses the computer has now (after a network change).
  // Does nothing while the daemon is away; it gets the service when back.
  void Refresh();

  // Withdraws the advertisement (waiting for the daemon to confirm it, within
  // the bus's reply time-out) and stops the background thread. Safe to call
  // more than once.
  void Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// Publishes the engine: instance ServiceName(computerName), port, TXT strings
// TXTRecords(computerName, serviceID). port must be 1 to 65535.
Result<std::unique_ptr<Responder>> Register(std::string_view computerName, int port, std::string_view serviceID);

}  // namespace tw::discovery
