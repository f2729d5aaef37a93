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
    ExecutableMissing,
    CloudReceiveDisableFailed,
    ResetBindingFailed,
    // A platform error passed on unchanged: launch failure, transport failure.
    Platform,
    // A reply body that does not decode as the expected record.
    Decoding,
    // ServiceAPIClientError
    ServiceInvalidResponse,
    // DesktopCloudAuthError
    CloudServer,
    CloudUnexpectedStatusCode,
    CloudInvalidURL,
    CloudInvalidResponse,
    // RemoteSyncSetupError
    ReceiverNotActive,
    TargetDirectoryRequired,
  };

  static DesktopError executableMissing(QString path) { return {Kind::ExecutableMissing, std::move(path)}; }
  static DesktopError cloudReceiveDisableFailed(QString stderrText) {
    return {Kind::CloudReceiveDisableFailed, std::move(stderrText)};
  }
  static DesktopError resetBindingFailed(QString stderrText) {
    return {Kind::ResetBindingFailed, std::move(stderrText)};
  }
  static DesktopError platform(QString description) { return {Kind::Platform, std::move(description)}; }
  static DesktopError decoding(QString description) { return {Kind::Decoding, std::move(description)}; }
  static DesktopError serviceInvalidResponse() { return {Kind::ServiceInvalidResponse, {}}; }
  static DesktopError cloudServer(QString message) { return {Kind::CloudServer, std::move(message)}; }
  static DesktopError cloudUnexpectedStatusCode(int code) {
    DesktopError e{Kind::CloudUnexpectedStatusCode, {}};
    e.code_ = code;
    return e;
  }
  static DesktopError cloudInvalidURL() { return {Kind::CloudInvalidURL, {}}; }
  static DesktopError cloudInvalidResponse() { return {Kind::CloudInvalidResponse, {}}; }
  static DesktopError receiverNotActive(QString text) { return {Kind::ReceiverNotActive, std::move(text)}; }
  static DesktopError targetDirectoryRequired() { return {Kind::TargetDirectoryRequired, {}}; }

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
