// Where the computer can be reached, as the status reply, the admin page and
// the start banner show it.
#pragma once

#include <string>

namespace tw::hostinfo {

// A LAN address and a public one, each an address text or the fallback
// "未检测到".
struct HostAddresses {
  std::string LAN;
  std::string Public;
};

}  // namespace tw::hostinfo
