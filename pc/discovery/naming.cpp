/*
 * Turns a computer name into the ASCII service name and into TXT strings. The two treat it
 * differently: the service name loses characters outside its set, while the TXT entry keeps them
 * and is only trimmed.
 */
#include "pc/discovery/naming.hpp"

#include "common/text.hpp"

namespace tw::discovery {

std::string CleanHostname(std::string_view name) {
  std::string out;
  bool lastHyphen = false;
  for (std::size_t i = 0; i < name.size();) {
    const DecodedRune d = DecodeRune(name.substr(i));
    i += d.Size;
    const char32_t r = d.Rune;
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
      lastHyphen = false;
    } else if (r == ' ' || r == '-') {
      // A dropped character leaves lastHyphen as it is, so for a space, a Chinese letter and
      // another space the second space adds nothing and one hyphen comes out.
      if (!lastHyphen) out.push_back('-');
      lastHyphen = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  // Reached for empty input and when only hyphens are left.
  if (first == std::string::npos) return "Computer";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  std::string collapsed;
  for (const char c : out) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed.push_back(c);
  }
  return collapsed;
}

std::string ServiceName(std::string_view computerName) { return "Tidewell-" + CleanHostname(computerName); }

std::vector<std::string> TXTRecords(std::string_view computerName, std::string_view serviceID) {
  std::vector<std::string> txt = {"version=1", "api_version=1", "protocol=http"};
  if (const auto name = TrimSpace(computerName); !name.empty()) txt.push_back("computer_name=" + std::string(name));
  if (const auto id = TrimSpace(serviceID); !id.empty()) txt.push_back("service_id=" + std::string(id));
  return txt;
}

}  // namespace tw::discovery
