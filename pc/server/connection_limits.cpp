// Admission of new connections by client address: a cap per client, a cap
// in all, and a reserve of the total for loopback callers. Not thread-safe:
// the server calls it under its own lock.
#include "pc/server/http.hpp"

namespace tw::server {

bool ConnectionLimits::Admit(const std::string& ip, bool loopback) {
  if (open_ >= total_) return false;
  if (!loopback && openRemote_ >= total_ - reserve_) return false;
  auto& n = byClient_[ip];
  if (n >= perClient_) return false;
  ++n;
  ++open_;
  if (!loopback) ++openRemote_;
  return true;
}

void ConnectionLimits::Release(const std::string& ip, bool loopback) {
  const auto it = byClient_.find(ip);
  if (it == byClient_.end() || it->second == 0) return;
  if (--it->second == 0) byClient_.erase(it);
  --open_;
  if (!loopback) --openRemote_;
}

}  // namespace tw::server
