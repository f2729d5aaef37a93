#include "pc/auth/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/text.hpp"

namespace tw::auth {

namespace {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool validDeviceID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status ValidatePairRequest(const PairRequest& req) {
  if (!validDeviceID(req.DeviceID)) return fail(ErrInvalidDeviceID);
  const std::size_t nameLen = runeCount(req.DeviceName);
  if (nameLen < 1 || nameLen > 80) return fail(ErrInvalidDeviceName);
  if (req.ClientType != "ios") return fail(ErrInvalidClientType);
  if (req.ClientVersion.empty() || req.ClientVersion.size() > 40) return fail(ErrInvalidClientVer);
  if (req.ProtocolVersion != 1) return fail(ErrInvalidProtocol);
  return {};
}

Result<std::string> GenerateToken(const RandomSource& random) {
  std::uint8_t bytes[32];
  if (auto s = random(bytes); !s) return fail(s.error());
  return hexEncode(bytes);
}

std::string TokenDigest(std::string_view token) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return hexEncode(digest);
}

void PairingLimiter::prune(TimePoint now) {
  while (!failures_.empty() && failures_.front().first <= now - kWindow) {
    auto it = perClient_.find(failures_.front().second);
    if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
    failures_.pop_front();
  }
}

bool PairingLimiter::allowed(const std::string& client) {
  std::lock_guard lock(mu_);
  prune(clock_());
  if (failures_.size() >= static_cast<std::size_t>(kTotal)) return false;
  const auto it = perClient_.find(client);
  return it == perClient_.end() || it->second < kPerClient;
}

void PairingLimiter::recordFailure(const std::string& client) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  prune(now);
  failures_.emplace_back(now, client);
  ++perClient_[client];
}

Manager::Manager(std::string pairingCode, std::shared_ptr<index::DB> db, RandomSource random, Clock clock)
    : pairingCode_(std::move(pairingCode)), db_(std::move(db)), random_(std::move(random)), limiter_(std::move(clock)) {}

Result<Device> Manager::PairClient(const PairRequest& req, const std::string& clientIP) {
  if (!limiter_.allowed(clientIP)) return fail(ErrPairingLimited);
  if (!constantTimeEqual(req.PairingCode, pairingCode_)) {
    limiter_.recordFailure(clientIP);
    return fail(ErrInvalidPairingCode);
  }
  if (auto s = ValidatePairRequest(req); !s) return fail(s.error());
  auto token = GenerateToken(random_);
  if (!token) return fail(token.error());
  if (auto s = db_->BindDevice(req.DeviceID, req.DeviceName, TokenDigest(*token)); !s) return fail(s.error());
  return Device{req.DeviceID, std::move(*token)};
}

bool Manager::Verify(std::string_view deviceID, std::string_view token) const {
  if (deviceID.empty() || token.empty()) return false;
  auto stored = db_->DeviceToken(deviceID);
  if (!stored || stored->empty()) return false;
  return constantTimeEqual(TokenDigest(token), *stored);
}

}  // namespace tw::auth
