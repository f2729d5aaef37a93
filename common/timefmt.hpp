// Time as the engine writes it: UTC RFC 3339 with the letter Z, and local
// dates for file names. The clock is passed to components as a function.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tw {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// 2024-05-01T08:30:00Z (whole seconds, the fraction dropped).
std::string FormatRFC3339(TimePoint t);

// 2024-05-01T08:30:00.5Z: up to nine fraction digits, trailing zeros removed.
std::string FormatRFC3339Nano(TimePoint t);

// strftime of the local time with the given format ("%Y-%m-%d").
std::string FormatLocal(TimePoint t, const char* format);

}  // namespace tw
