// Pairing a phone with the six-digit code, and checking its device token.
//
// The index keeps the SHA-256 of the bound phone's token, never the token
// itself; the pairing code and tokens are compared in constant time. Wrong
// pairing codes lock the address that sends them for a while, and so many
// of them from everywhere together replace the pairing code: the code cannot
// be guessed from the network, and strangers cannot close pairing for the
// owner, who reads the current code off the computer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/random.hpp"
#include "common/timefmt.hpp"
#include "pc/auth/pairing_limiter.hpp"
#include "pc/index/index.hpp"

namespace tw::auth {

inline constexpr ErrorKind ErrInvalidPairingCode{"invalid pairing code"};
inline constexpr ErrorKind ErrInvalidDeviceID{"invalid device_id"};
inline constexpr ErrorKind ErrInvalidDeviceName{"invalid device_name"};
inline constexpr ErrorKind ErrInvalidClientType{"invalid client_type"};
inline constexpr ErrorKind ErrInvalidClientVer{"invalid client_version"};
inline constexpr ErrorKind ErrInvalidProtocol{"invalid protocol_version"};
// This address sent too many wrong pairing codes and is locked for a while.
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

// What a refused pairing attempt changed, for the event log.
struct PairNotes {
  PairingLimiter::Failure Failure{};  // this attempt's wrong code
  bool CodeChanged = false;           // the used-up budget replaced the pairing code
  std::optional<Error> CodeError{};   // the code could not be replaced or saved
};

// Saves a new pairing code where the next start finds it.
using CodeSaver = std::function<Status(const std::string& code)>;

class Manager {
 public:
  Manager(std::string pairingCode, std::shared_ptr<index::DB> db, RandomSource random = SystemRandom,
          Clock clock = SystemNow, CodeSaver saveCode = {}, PairingBudget budget = {});

  // Pairs the device: checks the caller's lock and the budget, the code
  // (first), the request, then binds it with a fresh token. clientIP names
  // the caller for the limits; notes (when given) learns what a wrong code
  // changed. The wrong code that uses up the budget replaces the pairing
  // code with a new random one (different from the old) and saves it, at
  // most once per kMinRotation; a replaced code still pairs for kGrace, so
  // an owner typing the code just read is never refused or counted.
  Result<Device> PairClient(const PairRequest& req, const std::string& clientIP = "", PairNotes* notes = nullptr);

  // A minute covers reading the code and typing it on the phone; at most
  // one replaced code is in its grace at a time, as replacements are ten
  // minutes apart at the least.
  static constexpr std::chrono::seconds kGrace{60};
  static constexpr std::chrono::minutes kMinRotation{10};

  // True exactly when the device is the bound one and the token is its
  // current token. Every failure is false.
  bool Verify(std::string_view deviceID, std::string_view token) const;

  // The code that pairs now.
  std::string PairingCode() const;

 private:
  // Replaces the code in memory, keeping the old one for its grace; the
  // caller saves it.
  std::optional<Error> replaceCodeLocked(TimePoint now);
  bool acceptedLocked(std::string_view code, TimePoint now) const;
  std::optional<Error> saveCurrentCode();

  mutable std::mutex codeMu_;
  std::string pairingCode_;
  std::string graceCode_;  // the code replaced last; pairs until graceUntil_
  TimePoint graceUntil_{};
  TimePoint lastRotation_{};
  const Clock clock_;
  const std::shared_ptr<index::DB> db_;
  const RandomSource random_;
  const CodeSaver saveCode_;
  std::mutex saveMu_;  // saves one at a time, each the code current then
  PairingLimiter limiter_;
};

}  // namespace tw::auth
