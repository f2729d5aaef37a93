/*
 * Cuts names and TXT strings to a byte limit at a character boundary and builds the avahi list
 * from them.
 */
#include "pc/discovery/avahi_records.hpp"

#include <cstdint>

namespace tw::discovery {

std::string CutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // With two three-byte characters and max 5, end goes 5, 4, 3 and the first character remains
  // whole.
  std::size_t end = max;
  // Back off over continuation bytes to the start of the character cut in two.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string PublishedName(std::string_view serviceName) {
  std::string name = CutUTF8(serviceName, kMaxInstanceName);
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

StringList TXTStringList(const std::vector<std::string>& txt) {
  AvahiStringList* list = nullptr;
  for (const std::string& s : txt) {
    const std::string entry = CutUTF8(s, kMaxTXTString);
    AvahiStringList* longer =
        avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    // On failure the old list is still ours, so it is freed here before returning null.
    if (longer == nullptr) {
      avahi_string_list_free(list);
      return nullptr;
    }
    list = longer;
  }
  return StringList(list);
}

}  // namespace tw::discovery
