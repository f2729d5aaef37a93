/*
 * Turns the host of a URL into a rule and tests socket addresses against it. ForHost picks the
 * kind of rule once from the text alone, without resolving anything; Allows then judges each
 * concrete address it is given. The range checks work on IPv4 addresses as host-order integers and
 * on IPv6 addresses as raw bytes. An IPv4-mapped IPv6 address is unwrapped first, so that it falls
 * under the IPv4 ranges.
 */
#include "pc/cloudclient/address_rule.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/text.hpp"

namespace tw::cloudclient {

namespace {

// An IPv4 address in host order against a prefix.
bool in4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  // net must have its host bits clear, or nothing would ever match.
  return (a & mask) == net;
}

bool internal4(std::uint32_t a) {
  return in4(a, 0x00000000, 8) ||   // "this network", unspecified
         in4(a, 0x0A000000, 8) ||   // 10/8
         in4(a, 0x64400000, 10) ||  // 100.64/10, shared address space
         in4(a, 0x7F000000, 8) ||   // loopback
         in4(a, 0xA9FE0000, 16) ||  // link-local
         in4(a, 0xAC100000, 12) ||  // 172.16/12
         in4(a, 0xC0000000, 24) ||  // IETF protocol assignments
         in4(a, 0xC0A80000, 16) ||  // 192.168/16
         in4(a, 0xC6120000, 15) ||  // benchmarking
         in4(a, 0xE0000000, 4) ||   // multicast
         in4(a, 0xF0000000, 4);     // reserved, broadcast
}

// The caller must have checked for AF_INET, as the cast does not. The address is stored in network
// order, while in4 needs host order.
std::uint32_t v4(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

// Points into sa, so it is valid only as long as sa is; the family must be AF_INET6.
const std::uint8_t* v6(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr; }

// The IPv4 address inside an IPv4-mapped IPv6 one.
bool mapped4(const std::uint8_t* b, std::uint32_t& out) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kPrefix, sizeof kPrefix) != 0) return false;
  out = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  return true;
}

bool internal6(const std::uint8_t* b) {
  std::uint32_t a4 = 0;
  if (mapped4(b, a4)) return internal4(a4);
  static constexpr std::uint8_t kZero[15] = {};
  // The last byte is left out of the comparison, so one test covers :: through ::ff.
  if (std::memcmp(b, kZero, 15) == 0) return true;  // :: and ::1 (and the IPv4-compatible range's start)
  return (b[0] & 0xFE) == 0xFC ||                   // fc00::/7 unique local
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // fe80::/10 link-local
         (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||  // fec0::/10 site-local
         b[0] == 0xFF;                               // multicast
}

bool isLocalhostName(std::string_view h) {
  // A fully qualified name may end in the root dot: "localhost." is treated like "localhost".
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  constexpr std::string_view kSuffix = ".localhost";
  return EqualFoldAscii(h, "localhost") ||
         (h.size() > kSuffix.size() && EqualFoldAscii(h.substr(h.size() - kSuffix.size()), kSuffix));
}

}  // namespace

// Literals are tried before names, and whatever matches no case keeps the default PublicOnly. A
// short form such as "127.1", which inet_pton does not accept, therefore gets the strictest
// treatment for names.
AddressRule AddressRule::ForHost(std::string_view host) {
  AddressRule r;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    // inet_pton takes no zone, so "[fe80::1%eth0]" is parsed as fe80::1; the zone plays no part in
    // the later comparison.
    if (const auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  }
  // An IPv4 literal fills only the first 4 of the 16 bytes, which is why Allows compares by
  // family.
  if (::inet_pton(AF_INET, h.c_str(), r.literal_.data()) == 1) {
    r.kind_ = Kind::Literal;
    r.family_ = AF_INET;
  } else if (::inet_pton(AF_INET6, h.c_str(), r.literal_.data()) == 1) {
    r.kind_ = Kind::Literal;
    r.family_ = AF_INET6;
  } else if (isLocalhostName(h)) {
    r.kind_ = Kind::LoopbackOnly;
  }
  return r;
}

bool AddressRule::Internal(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return internal4(v4(sa));
  if (sa->sa_family == AF_INET6) return internal6(v6(sa));
  // An unknown family counts as internal, so a caller that refuses internal addresses refuses it
  // too.
  return true;
}

bool AddressRule::Loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return in4(v4(sa), 0x7F000000, 8);
  if (sa->sa_family != AF_INET6) return false;
  std::uint32_t a4 = 0;
  if (mapped4(v6(sa), a4)) return in4(a4, 0x7F000000, 8);
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(v6(sa), kLoopback, 16) == 0;
}

bool AddressRule::Allows(const sockaddr* sa) const {
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return false;
  switch (kind_) {
    case Kind::Literal:
      if (sa->sa_family != family_) return false;
      if (family_ == AF_INET) return std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, literal_.data(), 4) == 0;
      return std::memcmp(v6(sa), literal_.data(), 16) == 0;
    case Kind::LoopbackOnly:
      return Loopback(sa);
    case Kind::PublicOnly:
      return !Internal(sa);
  }
  return false;
}

std::string AddressRule::Text(const sockaddr* sa) {
  // Zero-filled, so a failed inet_ntop yields an empty text instead of stray bytes.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, v6(sa), buf, sizeof buf);
  } else {
    return "an address of family " + std::to_string(sa->sa_family);
  }
  return buf;
}

}  // namespace tw::cloudclient
