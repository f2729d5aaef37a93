// Admission of new connections by client address: a cap per client, a cap
// in all, a reserve of the total for the owner at 127.0.0.1 and a reserve
// for known clients. Not thread-safe: the server calls it under its own lock.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "pc/server/connection_limits.hpp"

namespace tw::server {

bool ownerAddress(std::string_view ip) {
  const std::string s(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return ntohl(v4.s_addr) == INADDR_LOOPBACK;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  static constexpr std::uint8_t kOwnerMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return std::memcmp(v6.s6_addr, kOwnerMapped, 16) == 0;
}

bool ConnectionLimits::Admit(const std::string& ip, Caller who) {
  if (open_ >= total_) return false;
  if (who != Caller::Owner && openNotOwner_ >= total_ - ownerReserve_) return false;
  // Strangers count only against their own room: connections of known
  // clients within the known reserve leave it as it is.
  if (who == Caller::Stranger && openStrangers_ + knownReserve_ >= total_ - ownerReserve_) return false;
  auto& n = byClient_[ip];
  if (n >= perClient_) return false;
  ++n;
  ++open_;
  if (who != Caller::Owner) ++openNotOwner_;
  if (who == Caller::Stranger) ++openStrangers_;
  return true;
}

void ConnectionLimits::Release(const std::string& ip, Caller who) {
  const auto it = byClient_.find(ip);
  if (it == byClient_.end() || it->second == 0) return;
  if (--it->second == 0) byClient_.erase(it);
  --open_;
  if (who != Caller::Owner) --openNotOwner_;
  if (who == Caller::Stranger) --openStrangers_;
}

void ConnectionLimits::Remember(const std::string& ip, std::chrono::steady_clock::time_point now) {
  if (ownerAddress(ip)) return;
  if (!known_.contains(ip) && known_.size() >= kMaxKnown) {
    known_.erase(std::ranges::min_element(known_, {}, [](const auto& e) { return e.second; }));
  }
  known_[ip] = now;
}

Caller ConnectionLimits::Classify(const std::string& ip, std::chrono::steady_clock::time_point now) const {
  if (ownerAddress(ip)) return Caller::Owner;
  const auto it = known_.find(ip);
  return it != known_.end() && now - it->second < kKnownFor ? Caller::Known : Caller::Stranger;
}

}  // namespace tw::server
