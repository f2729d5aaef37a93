// What the event log records: the events, their levels and the fields each
// carries, and the line each becomes.
//
// A line is one compact JSON object with its keys in ascending byte order.
// Every value is cut to a bounded length (a marker shows the cut). No event
// carries the pairing code, a request body or a local asset id; of a device
// token only the first 6 bytes are written, and only for auth_failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/timefmt.hpp"

namespace tw::logging {

// How much an event matters to whoever reads the log.
enum class Level : std::uint8_t { Info, Warn, Error };

// The events the log records. Each is made by the function of the same name
// below, which sets its level and takes the fields it carries, so an event
// or level the log does not know cannot be written: it does not compile.
enum class EventName : std::uint8_t {
  ServiceStarted,
  ServiceStopped,
  StartupFailed,
  PairSuccess,
  PairFailed,
  PairingCodeChanged,
  AuthFailed,
  ExistsChecked,
  UploadStarted,
  UploadSaved,
  UploadSkipped,
  AdminViewed,
  BindingReset,
  CloudReceiveEnabled,
  CloudReceiveCompleted,
  CloudReceiveFailed,
  CloudReceiveSetupFailed,
  LibraryCheckProblem,
  LibraryCheckCompleted,
  LogCapped,
};

// The text written for a level ("info", "warn", "error") and for an event
// name ("upload_saved").
std::string_view levelText(Level level);
std::string_view eventNameText(EventName name);

// True for the events that record a change of what the engine holds or
// does: they are never rate-limited and may use the cap's reserve.
bool recordsChange(EventName name);

// One log record. Fields left empty are not written.
struct Event {
  std::optional<TimePoint> Time{};  // unset: the logger's current time
  logging::Level Level;
  EventName Name;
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
  std::string DeviceToken{};  // auth_failed only: first 6 bytes as token_prefix
};

// Who made the request an event records.
struct Requester {
  std::string RequestID{};
  std::string DeviceID{};
  std::string ClientIP{};
};

// The file a check or an upload is about, as the phone described it (the
// hash and size of a stored file as the store found them).
struct MediaFile {
  std::string OriginalFilename{};
  std::string MediaType{};
  std::string SHA256{};
  std::int64_t FileSize = 0;
};

// The events, one function each. Start and stop of the engine:
Event ServiceStarted(std::string targetDir);
Event ServiceStopped();
Event StartupFailed(std::string message);
// Pairing and authentication:
Event PairSuccess(Requester by);
Event PairFailed(Requester by, std::string code, std::string message);
Event PairingCodeChanged(Requester by, Level level, std::string message);
Event AuthFailed(Requester by, std::string deviceToken);
// The phone's checks and uploads:
Event ExistsChecked(Requester by, MediaFile file);
Event UploadStarted(Requester by, MediaFile file);
Event UploadSaved(Requester by, MediaFile file, std::string storedPath);
Event UploadSkipped(Requester by, MediaFile file, std::string storedPath);
// The admin page:
Event AdminViewed(Requester by);
Event BindingReset(Requester by);
// Cloud receiving; completed carries the number of tasks a pass completed.
Event CloudReceiveEnabled(std::string cloudComputerID);
Event CloudReceiveCompleted(std::int64_t completed);
Event CloudReceiveFailed(std::string message);
Event CloudReceiveSetupFailed(std::string message);
// The library check: a problem with one stored file (name relative to the
// target folder, kind of problem, detail), and the end of a check (warn
// when it found problems, error when it failed) with the files checked.
Event LibraryCheckProblem(std::string name, std::string kind, std::string detail);
Event LibraryCheckCompleted(Level level, std::string targetDir, std::int64_t checked, std::string summary);
// The day's file reached (a part of) its cap.
Event LogCapped(std::string message);

// Longest value written for an identifier (request and device ids, client
// address, media type, hash, error code) and for a text (file name, stored
// path, error message), in bytes before JSON escaping.
inline constexpr std::size_t kMaxIDBytes = 256;
inline constexpr std::size_t kMaxTextBytes = 1024;

// value when it is at most max bytes; otherwise its longest prefix of at
// most max bytes that ends on a UTF-8 character boundary, followed by the
// marker "…[+N bytes]" naming how many bytes were left out.
std::string cutValue(std::string_view value, std::size_t max);

// The line for an event, without the trailing newline. now is used when
// event.Time is unset.
std::string formatEvent(const Event& event, TimePoint now);

// The host part of host:port or [host]:port; any other text unchanged.
std::string_view stripPort(std::string_view clientIP);

}  // namespace tw::logging
