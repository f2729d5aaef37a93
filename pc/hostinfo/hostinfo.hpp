// Facts about this computer shown to the user and the phone: its display
// name, its LAN address and its public address. None of them can fail; each
// has a fallback text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tw::hostinfo {

inline constexpr const char* kComputerNameFallback = "Computer";
inline constexpr const char* kAddressFallback = "未检测到";
inline constexpr const char* kDefaultPublicIPURL = "https://api.ipify.org";
inline constexpr std::chrono::milliseconds kPublicIPTimeout{2000};

// Where the computer name comes from, in order: the "scutil --get
// ComputerName" command when one is on PATH, the pretty host name of
// MachineInfoPath (PRETTY_HOSTNAME=), the host name. Replaceable for tests.
struct NameSources {
  std::string MachineInfoPath = "/etc/machine-info";
  std::function<std::string()> Hostname;  // empty function: the system's
};

std::string DetectComputerName(const NameSources& sources = {});

// One network interface with its addresses, in the order the system lists them.
struct InterfaceInfo {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  // Raw IP addresses: 4 bytes (IPv4) or 16 bytes (IPv6).
  std::vector<std::vector<std::uint8_t>> Addresses;
};

// The first IPv4 (or IPv4-mapped IPv6) non-loopback address of the first up,
// non-loopback interface that has one, as dotted decimal; else the fallback.
std::string PickLANAddress(const std::vector<InterfaceInfo>& interfaces);
std::vector<InterfaceInfo> ListInterfaces();
std::string DetectLANAddress();

// GET url with one time limit for the whole exchange; a 200 answer whose
// trimmed body is an IPv4 or IPv6 address gives that text, anything else the
// fallback. The URL comes from TIDEWELL_PUBLIC_IP_URL when that is set.
std::string DetectPublicAddress(const std::string& url, std::chrono::milliseconds timeout = kPublicIPTimeout);
std::string PublicIPURLFromEnv();

}  // namespace tw::hostinfo
