// A small HTTP/1.1 server: one thread per connection, keep-alive, streamed
// request bodies, and a graceful shutdown under a deadline.
//
// Request heads are parsed by Boost.Beast and bounded in size; a connection
// that sends no complete request head within the head time-out is closed.
// Bodies are read by the handler as it needs them (Content-Length or chunked),
// and "Expect: 100-continue" is answered when the handler first reads, so a
// body the handler never asks for is never sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tw::server {

inline constexpr ErrorKind ErrServerClosed{"http: Server closed"};
inline constexpr ErrorKind ErrBodyTooLarge{"http: request body too large"};

class Connection;

class Request {
 public:
  std::string_view method() const { return method_; }
  // The decoded path, and the raw query after '?'.
  const std::string& path() const { return path_; }
  std::string_view rawQuery() const { return query_; }
  // The first value of a query parameter, decoded; empty when absent.
  std::string queryParam(std::string_view name) const;
  // The first value of a header (names match without case); empty when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The peer's address as "host:port" ("[v6]:port" for IPv6).
  const std::string& peer() const { return peer_; }

  // Reads the next piece of the body into buf; 0 at its end.
  Result<std::size_t> readBody(std::span<char> buf);
  // Reads the whole body when it is at most max bytes, else ErrBodyTooLarge.
  Result<std::string> readBodyAtMost(std::size_t max);

  // Set by the request-ID middleware.
  std::string requestID;

 private:
  friend class Connection;
  std::string method_;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string peer_;
  Connection* conn_ = nullptr;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A plain-text reply as the platform writes its errors: text and a newline.
  static Response text(int status, std::string_view text);
};

using Handler = std::function<Response(Request&)>;

struct HttpOptions {
  std::size_t maxHeaderBytes = 64 * 1024;
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  std::size_t maxConnections = 512;
};

class HttpServer {
 public:
  // Serves on listenFd, an already listening socket it takes over.
  HttpServer(int listenFd, Handler handler, HttpOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections until Shutdown; then returns ErrServerClosed. Any
  // other return is a failure of the listening socket.
  Status Serve();

  // Stops accepting, closes idle connections, lets requests in progress end
  // until the deadline, then closes what is left. Returns an error when the
  // deadline cut requests off.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  friend class Connection;
  void connectionDone(Connection* c);

  int listenFd_;
  int wakeFd_;
  Handler handler_;
  HttpOptions options_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> conns_;
};

}  // namespace tw::server
