// What a handler of the HTTP server sees of a request and builds as its
// reply. A Request lives on its connection's thread for the length of one
// handler call.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace tw::server {

inline constexpr ErrorKind ErrBodyTooLarge{"http: request body too large"};
inline constexpr ErrorKind ErrBodyTimeout{"http: request body made no progress in time"};

class Connection;

class Request {
 public:
  std::string_view Method() const { return method_; }
  // The decoded path, and the raw query after '?'.
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const { return query_; }
  // The first value of a query parameter, decoded; empty when absent.
  std::string QueryParam(std::string_view name) const;
  // The first value of a header (names match without case); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The peer's address as "host:port" ("[v6]:port" for IPv6).
  const std::string& Peer() const { return peer_; }

  // Reads the next piece of the body into buf; 0 at its end.
  Result<std::size_t> ReadBody(std::span<char> buf);
  // Reads the whole body when it is at most max bytes (and within the
  // route's limit), else ErrBodyTooLarge.
  Result<std::string> ReadBodyAtMost(std::size_t max);

  // The most body bytes the route reads. False (and the body left unread)
  // when the declared Content-Length is already larger; reading past the
  // limit fails with ErrBodyTooLarge.
  bool LimitBody(std::size_t max);

  // The handler has checked the caller's credentials: from here the request
  // is no longer held to the short time limit of unknown callers, and the
  // client's address may use the room kept for known clients.
  void MarkAuthenticated();

  // Cancelled when the server starts shutting down: a handler that waits
  // for something (an upload slot) stops waiting and refuses the request.
  const CancelToken& ShutdownToken() const { return shutdown_; }

  // Set by the request-ID middleware.
  std::string RequestID;

 private:
  friend class Connection;
  std::string method_;
  std::string path_;
  std::string query_;
  // Views into the connection's parsed head, valid for the handler call.
  std::vector<std::pair<std::string_view, std::string_view>> headers_;
  std::string peer_;
  Connection* conn_ = nullptr;
  CancelToken shutdown_ = CancelToken::Never();
};

struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // A plain-text reply as the platform writes its errors: text and a newline.
  static Response Text(int status, std::string_view text);
};

}  // namespace tw::server
