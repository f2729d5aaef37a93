// How the advertisement's name and TXT strings are handed to avahi: bounded
// to what DNS can carry, and in an avahi string list whose wire order is the
// order given.
#pragma once

#include <avahi-common/strlst.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::discovery {

// A DNS label holds 63 bytes; each TXT string 255.
inline constexpr std::size_t kMaxInstanceName = 63;
inline constexpr std::size_t kMaxTXTString = 255;

struct StringListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

// The instance name as published: the service name cut to kMaxInstanceName
// bytes, without a trailing hyphen.
std::string PublishedName(std::string_view serviceName);

// A string cut to at most max bytes without splitting a UTF-8 character.
std::string CutUTF8(std::string_view s, std::size_t max);

// The TXT strings as an avahi string list, each cut to kMaxTXTString bytes.
// avahi lists hold their entries last-added first and send them reversed,
// so the strings are added in order to come out in order on the wire.
// Null when txt is empty or memory runs out.
StringList TXTStringList(const std::vector<std::string>& txt);

}  // namespace tw::discovery
