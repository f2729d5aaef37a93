// The kind of a cloud receiving failure, as a code the desktop app maps to
// its own words instead of reading the English text.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace tw::cloudreceive {

// The relay does not know this computer (or its binding), or refused the
// request as invalid: switching cloud receiving on again registers anew.
inline constexpr std::string_view kErrorComputerUnknown = "computer_unknown";
// The relay could not be reached: refused, unresolved, timed out, cut off.
inline constexpr std::string_view kErrorUnreachable = "unreachable";
// Anything else.
inline constexpr std::string_view kErrorFailed = "failed";

// The code of err, from the kinds it carries.
std::string_view ErrorCodeOf(const Error& err);

}  // namespace tw::cloudreceive
