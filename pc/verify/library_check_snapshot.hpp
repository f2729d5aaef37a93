// What the library checker reports for the loopback status, the admin page
// and the library-check endpoint.
#pragma once

#include <cstdint>
#include <optional>

#include "pc/index/index.hpp"

namespace tw::verify {

struct LibraryCheckSnapshot {
  bool Running = false;
  std::int64_t Checked = 0;  // files checked so far by the running check
  std::int64_t Total = 0;    // indexed files when it started
  std::optional<index::LibraryCheck> Last{};  // the last finished check
};

}  // namespace tw::verify
