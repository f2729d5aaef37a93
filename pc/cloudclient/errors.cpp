// The service's failure replies: their error bodies decoded, their texts
// bounded and cleaned, and the errors they become.
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "pc/cloudclient/client_impl.hpp"

namespace tw::cloudclient {

// At most n bytes of s, not ending inside a UTF-8 sequence.
std::string cutUtf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Every occurrence of secret in text replaced by the placeholder.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kTokenPlaceholder.size())) {
    text.replace(pos, secret.size(), kTokenPlaceholder);
  }
  return text;
}

// The error body {"error": {"code", "message"}}; nothing when the body is
// not one or its code is empty.
std::optional<APIError> decodeErrorBody(int status, std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->IsObject()) return std::nullopt;
  const json::Value* inner = json::Find(*doc->Get<json::Object>(), "error");
  if (inner == nullptr) return std::nullopt;
  auto fields = json::Fields::Of(*inner);
  if (!fields) return std::nullopt;
  APIError e;
  e.StatusCode = status;
  if (!fields->Str("code", e.Code) || !fields->Str("message", e.Message)) return std::nullopt;
  if (e.Code.empty()) return std::nullopt;
  e.Message = cutUtf8(e.Message, kMaxErrorTextBytes);
  return e;
}

// An error with text, recognised by the rules of APIError.
Error tagError(const APIError& e, std::string text) {
  const bool computer = e.StatusCode == 404 || e.Code == "not_found";
  const bool object = e.StatusCode == 404 && e.Code == "object_not_found";
  const bool invalid = e.Code == "invalid_request";
  if (computer && object) return Error::Tagged(std::move(text), {&ErrComputerNotFound, &ErrObjectNotFound});
  if (computer && invalid) return Error::Tagged(std::move(text), {&ErrComputerNotFound, &ErrInvalidRequest});
  if (computer) return Error::Tagged(std::move(text), {&ErrComputerNotFound});
  if (invalid) return Error::Tagged(std::move(text), {&ErrInvalidRequest});
  return Error::Tagged(std::move(text), {});
}

APIError statusError(int status) {
  APIError e;
  e.StatusCode = status;
  e.Message = "Cloud HTTP 状态码异常：" + std::to_string(status);
  return e;
}

std::string APIError::Text() const {
  if (!Message.empty()) return Message;
  if (!Code.empty()) return Code;
  return "cloud request failed: " + std::to_string(StatusCode);
}

Error APIError::AsError() const { return tagError(*this, Text()); }

}  // namespace tw::cloudclient
