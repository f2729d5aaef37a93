// Pairing a phone with the six-digit code, and checking its device token.
//
// The index keeps the SHA-256 of the bound phone's token, never the token
// itself; the pairing code and tokens are compared in constant time. Wrong
// pairing codes are limited per client address and in total, so the code
// cannot be guessed from the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/random.hpp"
#include "common/timefmt.hpp"
#include "pc/index/index.hpp"

namespace tw::auth {

inline constexpr ErrorKind ErrInvalidPairingCode{"invalid pairing code"};
inline constexpr ErrorKind ErrInvalidDeviceID{"invalid device_id"};
inline constexpr ErrorKind ErrInvalidDeviceName{"invalid device_name"};
inline constexpr ErrorKind ErrInvalidClientType{"invalid client_type"};
inline constexpr ErrorKind ErrInvalidClientVer{"invalid client_version"};
inline constexpr ErrorKind ErrInvalidProtocol{"invalid protocol_version"};
// Too many wrong pairing codes lately, from this address or from everywhere.
inline constexpr ErrorKind ErrPairingLimited{"too many pairing attempts"};

struct PairRequest {
  std::string PairingCode;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientType;
  std::string ClientVersion;
  std::int64_t ProtocolVersion = 0;
};

struct Device {
  std::string ID;
  std::string Token;
};

// First failure of: device id ^[A-Za-z0-9_-]{8,128}$; device name 1 to 80
// code points; client type "ios"; client version 1 to 40 bytes; protocol 1.
Status ValidatePairRequest(const PairRequest& req);

// 32 random bytes as 64 lower-case hexadecimal digits.
Result<std::string> GenerateToken(const RandomSource& random);

// What the index stores for a token: its SHA-256 in lower-case hexadecimal.
std::string TokenDigest(std::string_view token);

// Sliding-window limit on wrong pairing codes: after kPerClient failures from
// one address within kWindow that address is refused, and after kTotal
// failures from all addresses every attempt is refused, until the failures
// age out of the window. Refused attempts are not counted.
class PairingLimiter {
 public:
  static constexpr int kPerClient = 5;
  static constexpr int kTotal = 30;
  static constexpr std::chrono::minutes kWindow{15};

  explicit PairingLimiter(Clock clock = systemNow) : clock_(std::move(clock)) {}
  bool allowed(const std::string& client);
  void recordFailure(const std::string& client);

 private:
  void prune(TimePoint now);
  std::mutex mu_;
  Clock clock_;
  std::deque<std::pair<TimePoint, std::string>> failures_;  // oldest first
  std::map<std::string, int> perClient_;
};

class Manager {
 public:
  Manager(std::string pairingCode, std::shared_ptr<index::DB> db, RandomSource random = systemRandom,
          Clock clock = systemNow);

  // Pairs the device: checks the limiter, the code (first), the request,
  // then binds it with a fresh token. clientIP names the caller for the limit.
  Result<Device> PairClient(const PairRequest& req, const std::string& clientIP = "");

  // True exactly when the device is the bound one and the token is its
  // current token. Every failure is false.
  bool Verify(std::string_view deviceID, std::string_view token) const;

 private:
  const std::string pairingCode_;
  const std::shared_ptr<index::DB> db_;
  const RandomSource random_;
  PairingLimiter limiter_;
};

}  // namespace tw::auth
