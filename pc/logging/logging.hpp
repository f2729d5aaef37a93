// The engine's event log: one JSON object per line, one file per start day.
//
// New opens (or creates) "sync-YYYY-MM-DD.log" in the log directory, the date
// being the local date of the start; the same file is used until the engine
// exits, also past midnight. WriteEvent turns an Event into one compact JSON
// line with its keys in ascending byte order and appends it with a single
// write, so lines from concurrent callers never interleave. Cleanup removes
// log files older than the retention at start-up.
//
// Never written: the pairing code, request bodies, local asset ids and whole
// device tokens (only the first 6 bytes, and only for auth_failed).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timefmt.hpp"

namespace tw::logging {

// One log record. Fill the fields that apply and leave the rest empty.
struct Event {
  std::optional<TimePoint> Time{};  // unset: the logger's current time
  std::string Level{};              // "info", "warn", "error"
  std::string Event{};              // one of the accepted names, else dropped
  std::string RequestID{};
  std::string DeviceID{};
  std::string ClientIP{};  // a port is removed before writing
  std::string OriginalFilename{};
  std::string MediaType{};
  std::string StoredPath{};
  std::string SHA256{};
  std::int64_t FileSize = 0;  // written only when > 0
  std::string ErrorCode{};
  std::string ErrorMessage{};
  std::string PairingCode{};  // never written
  std::string DeviceToken{};  // auth_failed only: first 6 bytes as token_prefix
  std::string RawRequestBody{};  // never written
  std::string LocalAssetID{};    // never written
};

// True for the twenty event names the log accepts.
bool acceptedEventName(std::string_view name);

// The line for an event, without the trailing newline, or nothing when the
// event name is not accepted. now is used when event.Time is unset.
std::optional<std::string> formatEvent(const Event& event, TimePoint now);

// The host part of host:port or [host]:port; any other text unchanged.
std::string_view stripPort(std::string_view clientIP);

// Appends whole lines to the day's file. Safe for concurrent use: each line
// goes out in one write(2) on an O_APPEND descriptor under a mutex. The
// logger owns the descriptor; after Close (or a write failure) lines are
// dropped silently.
class Logger {
 public:
  // Takes ownership of fd, an open descriptor with O_APPEND.
  Logger(int fd, std::string path, Clock clock);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends text and a newline in a single write; failures are ignored.
  void writeLine(std::string_view text);

  // Closes the file; later writes do nothing. Returns the close error.
  Status Close();

  TimePoint now() const { return clock_(); }
  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  int fd_;
  const std::string path_;
  const Clock clock_;
};

// The file name for a start at t: "sync-" + local date + ".log".
std::string logFileName(TimePoint t);

// Creates logDir (and parents) with mode 0700, sets it to 0700, opens the
// file for the local date of now for appending with mode 0600 and sets the
// file to 0600. clock gives the time of events written without one.
Result<std::shared_ptr<Logger>> New(const std::string& logDir, TimePoint now, Clock clock = systemNow);

// Writes one event. Nothing is reported: an unknown event name, a closed
// logger or a failed write leaves no line. A null logger does nothing.
void WriteEvent(Logger& logger, Event event);
void WriteEvent(const std::shared_ptr<Logger>& logger, Event event);

// Deletes every non-directory entry named sync-*.log whose modification time
// is before now moved back by retentionDays calendar days (same local clock
// time). A missing directory is success; the first failure is returned.
Status Cleanup(const std::string& logDir, TimePoint now, int retentionDays);

}  // namespace tw::logging
