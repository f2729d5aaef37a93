/*
 * Reads, checks, completes and writes the JSON configuration. readAndDecode and Encode share the
 * kStrings table, so a key is spelled the same in both directions. LoadOrCreate takes one of two
 * ways: a missing file, or one with only an install id, goes through createFresh, while any other
 * must pass Validate before missing ids are filled in. Writing ends in Save, which validates
 * before it touches the disk, so a bad value or a failing random source leaves the file as it was.
 */
#include "pc/appconfig/appconfig.hpp"

#include <cstdio>
#include <utility>

#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tw::appconfig {

namespace {

// A configuration file is small; anything this large is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Pairs a JSON key with a pointer to the Config member that holds it.
struct Field {
  const char* Key;
  std::string Config::*Member;
};

// The string fields in file order; the two integers sit after the first and
// the third of them (see Encode).
const Field kStrings[] = {
    {"pairing_code", &Config::PairingCode},
    {"last_target_dir", &Config::LastTargetDir},
    {"lan_service_id", &Config::LANServiceID},
    {"desktop_install_id", &Config::DesktopInstallID},
    {"cloud_base_url", &Config::CloudBaseURL},
    {"cloud_token", &Config::CloudToken},
    {"cloud_user_id", &Config::CloudUserID},
    {"cloud_computer_id", &Config::CloudComputerID},
    {"cloud_computer_private_key", &Config::CloudComputerPrivateKey},
    {"cloud_computer_public_key", &Config::CloudComputerPublicKey},
    {"cloud_computer_public_key_doc", &Config::CloudComputerPublicKeyDoc},
    {"cloud_computer_key_fingerprint", &Config::CloudComputerKeyFingerprint},
};

struct Decoded {
  Config Cfg;
  // The object's only members name desktop_install_id.
  bool OnlyInstallID = false;
};

// Checks form and types only; ranges are left to Validate, so a port of 65536 decodes here and
// fails there.
Result<Decoded> readAndDecode(const std::string& path) {
  TW_ASSIGN_OR_RETURN(const std::string text, ReadFile(path, kMaxFileBytes));
  TW_ASSIGN_OR_RETURN(const json::Value doc, json::Parse(text));
  TW_ASSIGN_OR_RETURN(const json::Fields fields, json::Fields::Of(doc));

  Decoded out;
  for (const Field& f : kStrings) {
    TW_RETURN_IF_ERROR(fields.Str(f.Key, out.Cfg.*(f.Member)));
  }
  TW_RETURN_IF_ERROR(fields.Integer("listen_port", out.Cfg.ListenPort));
  TW_RETURN_IF_ERROR(fields.Integer("max_concurrency", out.Cfg.MaxConcurrency));
  TW_RETURN_IF_ERROR(fields.Integer("library_check_days", out.Cfg.LibraryCheckDays));

  // An empty object does not count, so a file of {} goes on to Validate and fails for want of a
  // pairing code.
  if (const auto* obj = doc.Get<json::Object>(); obj != nullptr && !obj->empty()) {
    out.OnlyInstallID = true;
    for (const json::Member& m : *obj) {
      if (!EqualFoldAscii(m.Key, "desktop_install_id")) out.OnlyInstallID = false;
    }
  }
  return out;
}

// Sixteen random bytes become 32 hex digits after the prefix.
Result<std::string> prefixedHex128(const RandomSource& random, const char* prefix) {
  std::uint8_t bytes[16];
  TW_RETURN_IF_ERROR(random(bytes));
  return prefix + HexEncode(bytes);
}

// Fills the generated fields that are empty; true when any was filled.
Result<bool> fillIdentities(Config& cfg, const RandomSource& random) {
  bool filled = false;
  if (cfg.LANServiceID.empty()) {
    TW_ASSIGN_OR_RETURN(cfg.LANServiceID, GenerateLANServiceID(random));
    filled = true;
  }
  if (cfg.DesktopInstallID.empty()) {
    TW_ASSIGN_OR_RETURN(cfg.DesktopInstallID, GenerateDesktopInstallID(random));
    filled = true;
  }
  return filled;
}

Result<Config> createFresh(const std::string& path, Config cfg, const RandomSource& random) {
  TW_ASSIGN_OR_RETURN(cfg.PairingCode, GeneratePairingCode(random));
  // Save fills ids too, but in its own copy. Filling them here first makes the returned record
  // equal to the one in the file.
  TW_RETURN_IF_ERROR(fillIdentities(cfg, random));
  TW_RETURN_IF_ERROR(Save(path, cfg, random));
  return cfg;
}

}  // namespace

Result<std::string> GeneratePairingCode(const RandomSource& random) {
  // The draw lies in 0 to 999999 and is padded to six digits, so 42 becomes "000042".
  TW_ASSIGN_OR_RETURN(const auto n, RandomBelow(random, 1000000));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(n));
  return std::string(buf);
}

Result<std::string> GenerateLANServiceID(const RandomSource& random) { return prefixedHex128(random, "lan_"); }

Result<std::string> GenerateDesktopInstallID(const RandomSource& random) {
  return prefixedHex128(random, "desktop_");
}

Status Validate(const Config& cfg) {
  if (cfg.PairingCode.empty()) return Fail(ErrPairingCodeRequired);
  // size() counts bytes, so digits outside ASCII usually fail here; "12345a" has six bytes and
  // gets as far as the numeric check.
  if (cfg.PairingCode.size() != 6) return Fail(ErrPairingCodeLength);
  for (const char c : cfg.PairingCode) {
    if (c < '0' || c > '9') return Fail(ErrPairingCodeNumeric);
  }
  if (cfg.ListenPort < 1 || cfg.ListenPort > 65535) return Fail(ErrListenPortRange);
  if (cfg.MaxConcurrency < 1 || cfg.MaxConcurrency > 4) return Fail(ErrMaxConcurrencyRange);
  if (cfg.LibraryCheckDays < 0 || cfg.LibraryCheckDays > kMaxLibraryCheckDays) return Fail(ErrLibraryCheckDaysRange);
  return {};
}

std::string Encode(const Config& cfg) {
  json::Object obj;
  auto put = [&](const char* key, const std::string& v, bool always) {
    if (always || !v.empty()) obj.push_back({key, v});
  };
  put("pairing_code", cfg.PairingCode, true);
  obj.push_back({"listen_port", cfg.ListenPort});
  put("last_target_dir", cfg.LastTargetDir, false);
  obj.push_back({"max_concurrency", cfg.MaxConcurrency});
  // Starts at lan_service_id, because the first two table entries are written by hand above,
  // between the integers. Changing the first two rows of kStrings means changing those lines as
  // well.
  for (std::size_t i = 2; i < std::size(kStrings); ++i) put(kStrings[i].Key, cfg.*(kStrings[i].Member), false);
  // Leaving the default out loses nothing, since an absent key decodes to the same default. A
  // value of 0 is written.
  if (cfg.LibraryCheckDays != kDefaultLibraryCheckDays) obj.push_back({"library_check_days", cfg.LibraryCheckDays});
  return json::Encode(json::Value(std::move(obj)), json::Style::Indented) + "\n";
}

Result<Config> Load(const std::string& path) {
  TW_ASSIGN_OR_RETURN(Decoded d, readAndDecode(path));
  TW_RETURN_IF_ERROR(Validate(d.Cfg));
  return std::move(d.Cfg);
}

Result<Config> LoadOrCreate(const std::string& path, const RandomSource& random) {
  auto d = readAndDecode(path);
  if (!d) {
    // Only a missing file leads to creation; after any other error an existing file is not
    // overwritten.
    if (Is(d.error(), ErrNotExist)) return createFresh(path, Config{}, random);
    return Fail(d.error());
  }
  if (d->OnlyInstallID) {
    // Starts from defaults and carries over the install id alone. If that id is empty, createFresh
    // generates one.
    Config cfg;
    cfg.DesktopInstallID = d->Cfg.DesktopInstallID;
    return createFresh(path, std::move(cfg), random);
  }
  // Validation comes before filling, so an invalid file is never rewritten just to add ids.
  TW_RETURN_IF_ERROR(Validate(d->Cfg));
  TW_ASSIGN_OR_RETURN(const bool filled, fillIdentities(d->Cfg, random));
  if (filled) TW_RETURN_IF_ERROR(Save(path, d->Cfg, random));
  return std::move(d->Cfg);
}

Status Save(const std::string& path, Config cfg, const RandomSource& random) {
  // Zero means unset for these two fields, whereas Load refuses a zero in the file.
  // LibraryCheckDays is not treated this way because 0 is a valid setting there.
  if (cfg.MaxConcurrency == 0) cfg.MaxConcurrency = kDefaultMaxConcurrency;
  if (cfg.ListenPort == 0) cfg.ListenPort = kDefaultListenPort;
  TW_RETURN_IF_ERROR(fillIdentities(cfg, random));
  // Runs before MkdirAll, so a refused record does not even create the directory.
  TW_RETURN_IF_ERROR(Validate(cfg));
  TW_RETURN_IF_ERROR(MkdirAll(DirName(path), 0700));
  return WriteFileAtomic(path, Encode(cfg), 0600);
}

// Goes through Load and Save, so an invalid file is returned as an error and stays unchanged, and
// ids missing from a valid one are generated on the way.
Status ClearCloudReceiveConfig(const std::string& path) {
  auto cfg = Load(path);
  if (!cfg) {
    if (Is(cfg.error(), ErrNotExist)) return {};
    return Fail(cfg.error());
  }
  cfg->CloudBaseURL.clear();
  cfg->CloudToken.clear();
  cfg->CloudUserID.clear();
  cfg->CloudComputerID.clear();
  return Save(path, std::move(*cfg));
}

}  // namespace tw::appconfig
