/*
 * Turns time points into text. Each formatter first splits the time into whole seconds and a
 * remainder of 0 to 999999999 nanoseconds, then breaks the seconds down as UTC or local time with
 * the reentrant C library calls, so threads share no static buffer.
 */
#include "common/timefmt.hpp"

#include <cstdio>
#include <ctime>

namespace tw {

namespace {

// Splits t into whole seconds (rounded towards the past) and nanoseconds.
void split(TimePoint t, std::time_t& secs, long& nanos) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1000000000;
  long long rem = ns % 1000000000;
  // Integer division rounds towards zero, so half a second before 1970 gives s = 0 and rem =
  // -500000000; this turns it into s = -1 and rem = 500000000.
  if (rem < 0) {
    rem += 1000000000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  nanos = static_cast<long>(rem);
}

std::string utcSeconds(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  return utcSeconds(secs) + "Z";
}

std::string FormatRFC3339Nano(TimePoint t) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  std::string out = utcSeconds(secs);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string FormatLocal(TimePoint t, const char* format) {
  std::time_t secs;
  long nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit and leaves buf unspecified, so the string is
  // built from n and comes out empty.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace tw
