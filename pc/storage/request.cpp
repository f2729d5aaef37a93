// The checks of a save's description.
#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "pc/storage/detail.hpp"
#include "pc/storage/storage.hpp"

namespace tw::storage {

Status ValidateRequest(const SaveRequest& req) {
  if (!detail::validSHA256(req.SHA256)) return Fail(ErrInvalidSHA256);
  if (req.FileSize <= 0) return Fail(ErrInvalidFileSize);
  if (!ValidFileName(req.OriginalFilename)) return Fail(ErrInvalidFilename);
  if (req.MediaType.empty() || req.MediaType.size() > 100) return Fail(ErrInvalidMediaType);
  if (req.LocalAssetID.size() > 200) return Fail(ErrInvalidLocalAssetID);
  // The parsed value is dropped here; Place parses the text again to set the file's modification
  // time.
  if (!req.CreatedAt.empty() && !detail::parseCreatedAt(req.CreatedAt)) return Fail(ErrInvalidCreatedAt);
  return {};
}

namespace detail {

// Upper-case digits are refused because Verify compares this text with the lower-case digest
// character by character.
bool validSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::int64_t> parseCreatedAt(std::string_view s) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SSZ
  if (s.size() != 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  // Takes digits only, so a sign or a space gives -1, which the range checks below refuse; the
  // length check above keeps every index inside s.
  auto num = [&](std::size_t at, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // A leap second (:60) is refused; the day's upper limit is left to ymd.ok(), which knows the
  // month's length: 2023-02-29 fails, 2024-02-29 passes.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Seconds since 1970 in UTC, negative before it: 1970-01-02T01:01:01Z gives 86400 + 3600 + 60 +
  // 1 = 90061.
  return days * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace detail

}  // namespace tw::storage
