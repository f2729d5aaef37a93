/*
 * Builds the records of the event log and turns each into its line of JSON. The factory functions
 * only fill an Event, fixing its name and, unless the caller passes one, its level. Nothing is cut
 * or left out until formatEvent reads the record: it skips empty fields, bounds the text values
 * with cutValue and sorts the keys. One table, kindOf, gives each event its text and change flag,
 * and the logger bases its rate limits and its use of the cap's reserve on them. No state is kept
 * between calls.
 */
#include "pc/logging/event.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tw::logging {

namespace {

// What the log knows of each event: its text and whether it records a
// change. A switch, so that an event added without its text does not compile.
struct EventKind {
  // Besides being written, the text steers the logger: an ending of "_failed" selects the failure
  // burst, and rate windows are ordered by it, so two events must not share a text.
  std::string_view Text;
  // With true, the day's size cap is the only limit left on how often the event is written.
  bool RecordsChange;
};

constexpr EventKind kindOf(EventName name) {
  switch (name) {
    case EventName::ServiceStarted: return {"service_started", true};
    case EventName::ServiceStopped: return {"service_stopped", true};
    case EventName::StartupFailed: return {"startup_failed", false};
    case EventName::PairSuccess: return {"pair_success", true};
    case EventName::PairFailed: return {"pair_failed", false};
    case EventName::PairingCodeChanged: return {"pairing_code_changed", true};
    case EventName::AuthFailed: return {"auth_failed", false};
    case EventName::ExistsChecked: return {"exists_checked", false};
    case EventName::UploadStarted: return {"upload_started", false};
    case EventName::UploadSaved: return {"upload_saved", true};
    case EventName::UploadSkipped: return {"upload_skipped", true};
    case EventName::AdminViewed: return {"admin_viewed", false};
    case EventName::BindingReset: return {"binding_reset", true};
    case EventName::CloudReceiveEnabled: return {"cloud_receive_enabled", true};
    case EventName::CloudReceiveCompleted: return {"cloud_receive_completed", true};
    case EventName::CloudReceiveFailed: return {"cloud_receive_failed", false};
    case EventName::CloudReceiveSetupFailed: return {"cloud_receive_setup_failed", false};
    case EventName::LibraryCheckProblem: return {"library_check_problem", false};
    case EventName::LibraryCheckCompleted: return {"library_check_completed", false};
    case EventName::LogCapped: return {"log_capped", true};
  }
  // formatEvent then writes an empty event text instead of failing.
  return {"", false};  // not an enumerator: only a cast can make one
}

// The fields of an event about a request, and of one about a file.
Event requested(Level level, EventName name, Requester by) {
  // by is this function's own copy, so its strings can be moved out. Time stays unset, which
  // leaves it to the logger's clock.
  return {.Level = level,
          .Name = name,
          .RequestID = std::move(by.RequestID),
          .DeviceID = std::move(by.DeviceID),
          .ClientIP = std::move(by.ClientIP)};
}

// Checks and started uploads pass no storedPath, so their lines have no stored_path key; saved and
// skipped uploads pass one.
Event aboutFile(EventName name, Requester by, MediaFile file, std::string storedPath = {}) {
  Event e = requested(Level::Info, name, std::move(by));
  e.OriginalFilename = std::move(file.OriginalFilename);
  e.MediaType = std::move(file.MediaType);
  e.StoredPath = std::move(storedPath);
  e.SHA256 = std::move(file.SHA256);
  e.FileSize = file.FileSize;
  return e;
}

constexpr std::size_t kTokenPrefixBytes = 6;

// Leaves the key out altogether when the value is empty, so a reader must take a missing key as
// "not known", not as an error.
void addIfSet(json::Object& obj, std::string_view key, std::string_view value, std::size_t max) {
  if (!value.empty()) obj.push_back({std::string(key), json::Value(cutValue(value, max))});
}

}  // namespace

// Cuts only what is too long: a value of exactly max bytes comes back unchanged and without a
// marker.
std::string cutValue(std::string_view value, std::size_t max) {
  if (value.size() <= max) return std::string(value);
  // Whole characters only; an invalid byte counts as one character.
  std::size_t keep = 0;
  while (keep < value.size()) {
    const std::size_t next = keep + DecodeRune(value.substr(keep)).Size;
    // A character that would cross max is left out whole: for "aéb" (1 + 2 + 1 bytes) and max 2,
    // keep stops at 1 and the result is "a…[+3 bytes]".
    if (next > max) break;
    keep = next;
  }
  // The marker comes on top of max, so a cut value can be longer than max bytes.
  return std::string(value.substr(0, keep)) + "\xE2\x80\xA6[+" + std::to_string(value.size() - keep) + " bytes]";
}

std::string_view levelText(Level level) {
  switch (level) {
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "";  // not an enumerator: only a cast can make one
}

std::string_view eventNameText(EventName name) { return kindOf(name).Text; }

bool recordsChange(EventName name) { return kindOf(name).RecordsChange; }

// The target folder travels in StoredPath and so appears as stored_path.
Event ServiceStarted(std::string targetDir) {
  return {.Level = Level::Info, .Name = EventName::ServiceStarted, .StoredPath = std::move(targetDir)};
}

Event ServiceStopped() { return {.Level = Level::Info, .Name = EventName::ServiceStopped}; }

Event StartupFailed(std::string message) {
  return {.Level = Level::Error, .Name = EventName::StartupFailed, .ErrorMessage = std::move(message)};
}

Event PairSuccess(Requester by) { return requested(Level::Info, EventName::PairSuccess, std::move(by)); }

Event PairFailed(Requester by, std::string code, std::string message) {
  Event e = requested(Level::Warn, EventName::PairFailed, std::move(by));
  e.ErrorCode = std::move(code);
  e.ErrorMessage = std::move(message);
  return e;
}

// The message lands in error_message whatever the level, even for Info.
Event PairingCodeChanged(Requester by, Level level, std::string message) {
  Event e = requested(level, EventName::PairingCodeChanged, std::move(by));
  e.ErrorMessage = std::move(message);
  return e;
}

// The whole token is held in the record; formatEvent shortens it when the line is made.
Event AuthFailed(Requester by, std::string deviceToken) {
  Event e = requested(Level::Warn, EventName::AuthFailed, std::move(by));
  e.DeviceToken = std::move(deviceToken);
  return e;
}

Event ExistsChecked(Requester by, MediaFile file) {
  return aboutFile(EventName::ExistsChecked, std::move(by), std::move(file));
}

Event UploadStarted(Requester by, MediaFile file) {
  return aboutFile(EventName::UploadStarted, std::move(by), std::move(file));
}

Event UploadSaved(Requester by, MediaFile file, std::string storedPath) {
  return aboutFile(EventName::UploadSaved, std::move(by), std::move(file), std::move(storedPath));
}

Event UploadSkipped(Requester by, MediaFile file, std::string storedPath) {
  return aboutFile(EventName::UploadSkipped, std::move(by), std::move(file), std::move(storedPath));
}

Event AdminViewed(Requester by) { return requested(Level::Info, EventName::AdminViewed, std::move(by)); }

Event BindingReset(Requester by) { return requested(Level::Info, EventName::BindingReset, std::move(by)); }

Event CloudReceiveEnabled(std::string cloudComputerID) {
  return {.Level = Level::Info, .Name = EventName::CloudReceiveEnabled, .DeviceID = std::move(cloudComputerID)};
}

// The count borrows FileSize and is written as file_size; a count of 0 therefore leaves no number
// in the line.
Event CloudReceiveCompleted(std::int64_t completed) {
  return {.Level = Level::Info, .Name = EventName::CloudReceiveCompleted, .FileSize = completed};
}

// Names no client, so the logger's per-client limit does not apply and each call reaches the cap
// check.
Event CloudReceiveFailed(std::string message) {
  return {.Level = Level::Error, .Name = EventName::CloudReceiveFailed, .ErrorMessage = std::move(message)};
}

Event CloudReceiveSetupFailed(std::string message) {
  return {.Level = Level::Error, .Name = EventName::CloudReceiveSetupFailed, .ErrorMessage = std::move(message)};
}

// kind goes into ErrorCode and is cut at kMaxIDBytes, while name and detail may run to
// kMaxTextBytes.
Event LibraryCheckProblem(std::string name, std::string kind, std::string detail) {
  return {.Level = Level::Warn,
          .Name = EventName::LibraryCheckProblem,
          .StoredPath = std::move(name),
          .ErrorCode = std::move(kind),
          .ErrorMessage = std::move(detail)};
}

// checked is written as file_size and summary as error_message, also when the check found nothing
// wrong.
Event LibraryCheckCompleted(Level level, std::string targetDir, std::int64_t checked, std::string summary) {
  return {.Level = level,
          .Name = EventName::LibraryCheckCompleted,
          .StoredPath = std::move(targetDir),
          .FileSize = checked,
          .ErrorMessage = std::move(summary)};
}

Event LogCapped(std::string message) {
  return {.Level = Level::Warn, .Name = EventName::LogCapped, .ErrorMessage = std::move(message)};
}

// The result is a view into v and must not outlive its text. An empty host is possible: ":80"
// gives "", which then counts as no address at all.
std::string_view stripPort(std::string_view v) {
  const std::size_t colon = v.rfind(':');
  // This return also covers an empty v, on which front() below must not be called.
  if (colon == std::string_view::npos) return v;
  std::string_view host;
  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  if (v.front() == '[') {
    const std::size_t close = v.find(']');
    // The ']' must sit right before the last ':'.
    if (close == std::string_view::npos || close + 1 != colon) return v;
    // For "[a:b]:80" the ']' is at 4 and the last ':' at 5, so the host is the 3 bytes from 1,
    // "a:b". The two offsets let the checks below skip this one pair of brackets.
    host = v.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = v.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return v;  // a bare IPv6 address
  }
  // A bracket left anywhere else means the text is not a host and port, so it is returned whole
  // rather than half stripped.
  if (v.substr(noOpenFrom).find('[') != std::string_view::npos) return v;
  if (v.substr(noCloseFrom).find(']') != std::string_view::npos) return v;
  return host;
}

// The order of the pushes does not matter, because the object is sorted by key before it is
// encoded. The level and event keys are always there, even with an empty text.
std::string formatEvent(const Event& event, TimePoint now) {
  json::Object obj;
  obj.push_back({"time", json::Value(FormatRFC3339(event.Time.value_or(now)))});
  obj.push_back({"level", json::Value(std::string(levelText(event.Level)))});
  obj.push_back({"event", json::Value(std::string(eventNameText(event.Name)))});
  addIfSet(obj, "request_id", event.RequestID, kMaxIDBytes);
  addIfSet(obj, "device_id", event.DeviceID, kMaxIDBytes);
  addIfSet(obj, "client_ip", stripPort(event.ClientIP), kMaxIDBytes);
  addIfSet(obj, "original_filename", event.OriginalFilename, kMaxTextBytes);
  addIfSet(obj, "media_type", event.MediaType, kMaxIDBytes);
  addIfSet(obj, "stored_path", event.StoredPath, kMaxTextBytes);
  addIfSet(obj, "sha256", event.SHA256, kMaxIDBytes);
  if (event.FileSize > 0) obj.push_back({"file_size", json::Value(event.FileSize)});
  addIfSet(obj, "error_code", event.ErrorCode, kMaxIDBytes);
  addIfSet(obj, "error_message", event.ErrorMessage, kMaxTextBytes);
  if (event.Name == EventName::AuthFailed) {
    // The prefix is taken before addIfSet sees it, so cutValue has nothing to cut and adds no
    // marker, which would tell the token's length.
    addIfSet(obj, "token_prefix", std::string_view(event.DeviceToken).substr(0, kTokenPrefixBytes), kTokenPrefixBytes);
  }
  return json::Encode(json::Value(json::SortedByKey(std::move(obj))));
}

}  // namespace tw::logging
