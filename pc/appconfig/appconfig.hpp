// The engine's configuration file: ~/.tidewell/config.json.
//
// One JSON object, two-space indented, keys in a fixed order; pairing_code,
// listen_port and max_concurrency always written, every other key only when
// non-empty. The directory is created 0700 and a new file 0600; every save
// replaces the file atomically.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/random.hpp"

namespace tw::appconfig {

inline constexpr ErrorKind ErrPairingCodeRequired{"pairing_code is required"};
inline constexpr ErrorKind ErrPairingCodeLength{"pairing_code must be six digits"};
inline constexpr ErrorKind ErrPairingCodeNumeric{"pairing_code must be numeric"};
inline constexpr ErrorKind ErrListenPortRange{"listen_port must be between 1 and 65535"};
inline constexpr ErrorKind ErrMaxConcurrencyRange{"max_concurrency must be between 1 and 4"};
inline constexpr ErrorKind ErrLibraryCheckDaysRange{"library_check_days must be between 0 and 3650"};

inline constexpr std::int64_t kDefaultListenPort = 8080;
inline constexpr std::int64_t kDefaultMaxConcurrency = 1;
// Days between the service's library checks; 0 schedules none. Ten years
// at most: a larger value is a typo, not a schedule.
inline constexpr std::int64_t kDefaultLibraryCheckDays = 30;
inline constexpr std::int64_t kMaxLibraryCheckDays = 3650;

struct Config {
  std::string PairingCode;
  std::int64_t ListenPort = kDefaultListenPort;
  std::string LastTargetDir;
  std::int64_t MaxConcurrency = kDefaultMaxConcurrency;
  std::string LANServiceID;
  std::string DesktopInstallID;
  std::string CloudBaseURL;
  std::string CloudToken;
  std::string CloudUserID;
  std::string CloudComputerID;
  std::string CloudComputerPrivateKey;
  std::string CloudComputerPublicKey;
  std::string CloudComputerPublicKeyDoc;
  std::string CloudComputerKeyFingerprint;
  std::int64_t LibraryCheckDays = kDefaultLibraryCheckDays;  // written only when not the default

  bool operator==(const Config&) const = default;
};

// Reads, applies defaults for absent or null keys, validates.
Result<Config> Load(const std::string& path);

// Loads the file, or creates it with fresh values when it does not exist.
// A file that holds nothing but desktop_install_id (the desktop app writes
// one before the engine's first start) is completed and keeps that id. Any
// other unreadable or invalid file is returned as an error and left alone.
Result<Config> LoadOrCreate(const std::string& path, const RandomSource& random = SystemRandom);

// Writes a copy of cfg with zero ports and concurrency defaulted and missing
// ids generated, after validating it.
Status Save(const std::string& path, Config cfg, const RandomSource& random = SystemRandom);

// Forgets the cloud account (base URL, token, user id, computer id) and keeps
// the receive key fields. A missing file is success and stays missing.
Status ClearCloudReceiveConfig(const std::string& path);

// The checks of Load and Save, first failure returned.
Status Validate(const Config& cfg);

// The file content for cfg (with the final newline).
std::string Encode(const Config& cfg);

// Fresh values, from the random source.
Result<std::string> GeneratePairingCode(const RandomSource& random);
Result<std::string> GenerateLANServiceID(const RandomSource& random);
Result<std::string> GenerateDesktopInstallID(const RandomSource& random);

}  // namespace tw::appconfig
