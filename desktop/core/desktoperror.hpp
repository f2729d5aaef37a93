// The desktop app's failures: one value type for every error the app shows,
// the result type that carries it, and the one macro that passes it on.
//
// Each action reports a failure as one of these values; the view model shows
// it as a fixed prefix followed by description(). The app's own cases carry
// fixed Chinese texts; platform failures (a launch error, a transport error,
// a JSON reply that does not decode) carry the platform's or decoder's text
// unchanged.
#pragma once

#include <QString>

#include <expected>

namespace tw::desktop {

class DesktopError {
 public:
  enum class Kind {
    // The engine process: no executable, a one-shot run that failed.
    executableMissing,
    cloudReceiveDisableFailed,
    resetBindingFailed,
    // A platform error: a launch failure passed on unchanged, a transport
    // failure in its Chinese wording (httpcall.hpp).
    platform,
    // A request the user cancelled.
    cancelled,
    // A reply body that does not decode as the expected record.
    decoding,
    // The engine's loopback API answered with an unexpected status.
    serviceInvalidResponse,
    // The cloud relay's sign-in calls: its own error message, an unexpected
    // status, an address that is not one, a reply too large to read.
    cloudServer,
    cloudUnexpectedStatusCode,
    cloudInvalidURL,
    cloudInvalidResponse,
    // Switching cloud receiving on: no engine to hand it to, no folder.
    receiverNotActive,
    targetDirectoryRequired,
  };

  static DesktopError executableMissing(QString path) { return {Kind::executableMissing, std::move(path)}; }
  static DesktopError cloudReceiveDisableFailed(QString stderrText) {
    return {Kind::cloudReceiveDisableFailed, std::move(stderrText)};
  }
  static DesktopError resetBindingFailed(QString stderrText) {
    return {Kind::resetBindingFailed, std::move(stderrText)};
  }
  static DesktopError platform(QString description) { return {Kind::platform, std::move(description)}; }
  static DesktopError cancelled() { return {Kind::cancelled, {}}; }
  static DesktopError decoding(QString description) { return {Kind::decoding, std::move(description)}; }
  static DesktopError serviceInvalidResponse() { return {Kind::serviceInvalidResponse, {}}; }
  static DesktopError cloudServer(QString message) { return {Kind::cloudServer, std::move(message)}; }
  static DesktopError cloudUnexpectedStatusCode(int code) {
    DesktopError e{Kind::cloudUnexpectedStatusCode, {}};
    e.code_ = code;
    return e;
  }
  static DesktopError cloudInvalidURL() { return {Kind::cloudInvalidURL, {}}; }
  static DesktopError cloudInvalidResponse() { return {Kind::cloudInvalidResponse, {}}; }
  static DesktopError receiverNotActive(QString text) { return {Kind::receiverNotActive, std::move(text)}; }
  static DesktopError targetDirectoryRequired() { return {Kind::targetDirectoryRequired, {}}; }

  Kind kind() const { return kind_; }
  // The carried text: the expected path, the one-shot run's standard error,
  // the service's message, the platform's or decoder's text.
  const QString& text() const { return text_; }
  // The HTTP status of cloudUnexpectedStatusCode; 0 otherwise.
  int code() const { return code_; }

  // What the user sees.
  QString description() const;

  bool operator==(const DesktopError&) const = default;

 private:
  DesktopError(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  QString text_;
  int code_ = 0;
};

// A value or the failure that prevented it. A result cannot be dropped
// unread: every caller either handles the failure or passes it on.
template <class T>
class [[nodiscard]] DesktopResult : public std::expected<T, DesktopError> {
 public:
  using std::expected<T, DesktopError>::expected;
};

// Declares or assigns lhs from a DesktopResult, or returns its failure from
// the enclosing function:
//   TW_DESKTOP_ASSIGN_OR_RETURN(auto reader, JsonReader::parse(body));
// The expression is evaluated once.
#define TW_DESKTOP_ASSIGN_OR_RETURN(lhs, expr) \
  TW_DESKTOP_ASSIGN_OR_RETURN_IMPL_(TW_DESKTOP_CONCAT_(desktopResult_, __LINE__), lhs, expr)

// The plumbing of the above: a temporary named after the line.
#define TW_DESKTOP_CONCAT_INNER_(a, b) a##b
#define TW_DESKTOP_CONCAT_(a, b) TW_DESKTOP_CONCAT_INNER_(a, b)
#define TW_DESKTOP_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  lhs = std::move(*tmp)

}  // namespace tw::desktop
