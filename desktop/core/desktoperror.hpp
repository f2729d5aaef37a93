// The desktop app's failures: one value type for every error the app shows.
//
// Each action reports a failure as one of these values; the view model shows
// it as a fixed prefix followed by description(). The cases of the app's own
// enumerations carry fixed Chinese texts; platform failures (a launch error,
// a transport error, a JSON reply that does not decode) carry the platform's
// or decoder's text unchanged.
#pragma once

#include <QString>

#include <expected>

namespace tw::desktop {

class DesktopError {
 public:
  enum class Kind {
    // ServiceProcessError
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
    // ServiceAPIClientError
    serviceInvalidResponse,
    // DesktopCloudAuthError
    cloudServer,
    cloudUnexpectedStatusCode,
    cloudInvalidURL,
    cloudInvalidResponse,
    // RemoteSyncSetupError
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
  // The HTTP status of CloudUnexpectedStatusCode; 0 otherwise.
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

template <class T>
using DesktopResult = std::expected<T, DesktopError>;

}  // namespace tw::desktop
