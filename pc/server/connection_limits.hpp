// Admission of new connections to the HTTP server by client address.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pc/server/http_options.hpp"

namespace tw::server {

// Who a connection's address is, for admission.
enum class Caller {
  Stranger,
  Known,  // an address that lately sent a request the handler vouched for
  Owner,  // 127.0.0.1 or ::1, where the desktop app and the admin page connect
};

// The owner's own addresses: 127.0.0.1, ::1 and ::ffff:127.0.0.1. Other
// loopback addresses (127.0.0.2...) can be bound by any local program.
bool ownerAddress(std::string_view ip);

// Which connections are let in, by client address. Not thread-safe: the
// server calls it under its own lock.
class ConnectionLimits {
 public:
  explicit ConnectionLimits(const HttpOptions& o)
      : total_(o.MaxConnections),
        perClient_(o.MaxConnectionsPerClient),
        ownerReserve_(std::min(o.LoopbackReserve, o.MaxConnections)),
        knownReserve_(std::min(o.KnownClientReserve, o.MaxConnections - ownerReserve_)) {}

  // Counts a new connection from ip and returns true, or returns false when
  // it is over a limit. The owner may use the whole total; a known client
  // leaves the owner's reserve free, a stranger both reserves.
  bool Admit(const std::string& ip, Caller who);
  // Forgets a connection admitted earlier as who.
  void Release(const std::string& ip, Caller who);

  // An address whose request the handler vouched for becomes known for
  // kKnownFor; at most kMaxKnown are kept, the oldest making room.
  void Remember(const std::string& ip, std::chrono::steady_clock::time_point now);
  Caller Classify(const std::string& ip, std::chrono::steady_clock::time_point now) const;

  std::size_t Open() const { return open_; }

  // A day covers a phone that is away overnight; a handful of addresses
  // covers the bound phone changing networks.
  static constexpr std::chrono::hours kKnownFor{24};
  static constexpr std::size_t kMaxKnown = 8;

 private:
  std::size_t total_, perClient_, ownerReserve_, knownReserve_;
  std::size_t open_ = 0, openNotOwner_ = 0, openStrangers_ = 0;
  std::unordered_map<std::string, std::size_t> byClient_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> known_;  // address, last vouched
};

}  // namespace tw::server
