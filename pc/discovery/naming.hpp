// How the engine names itself on the local network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::discovery {

inline constexpr const char* kServiceType = "_tidewell._tcp";
inline constexpr const char* kDomain = "local.";

// ASCII letters and digits kept, runs of spaces and hyphens become one
// hyphen, everything else dropped; no hyphen at either end; never empty
// ("Computer" when nothing is left).
std::string CleanHostname(std::string_view name);

// "Tidewell-" followed by the cleaned computer name.
std::string ServiceName(std::string_view computerName);

// version=1, api_version=1, protocol=http, then computer_name= and
// service_id= (each trimmed, each only when non-empty), in this order.
std::vector<std::string> TXTRecords(std::string_view computerName, std::string_view serviceID);

}  // namespace tw::discovery
