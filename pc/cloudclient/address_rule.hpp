// Which network addresses a connection to the relay may use, decided from
// the host that the base URL names. Internal to pc/cloudclient.
//
// - A literal address (127.0.0.1, [::1], 192.168.1.5) allows that address
//   and no other: the user named it.
// - "localhost" and names under ".localhost" allow loopback addresses only.
// - Any other name allows public addresses only: loopback, link-local,
//   private (RFC 1918, unique-local IPv6, shared 100.64/10), unspecified,
//   multicast and reserved ranges are refused, so neither the relay nor its
//   DNS can turn the engine against itself or the local network.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::cloudclient {

class AddressRule {
 public:
  // host as a URL carries it: a name, an IPv4 literal or a bracketed IPv6 one.
  static AddressRule ForHost(std::string_view host);

  // Whether a connection may go to sa (AF_INET or AF_INET6; others are refused).
  bool Allows(const sockaddr* sa) const;

  // Loopback, link-local, private, unspecified, multicast or reserved.
  static bool Internal(const sockaddr* sa);
  static bool Loopback(const sockaddr* sa);

  // The address of sa as text, for error messages.
  static std::string Text(const sockaddr* sa);

 private:
  enum class Kind { PublicOnly, LoopbackOnly, Literal };
  Kind kind_ = Kind::PublicOnly;
  int family_ = 0;
  std::array<std::uint8_t, 16> literal_{};
};

}  // namespace tw::cloudclient
