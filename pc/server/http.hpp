// A small HTTP/1.1 server: one thread per connection, keep-alive, streamed
// request bodies, and a graceful shutdown under a deadline.
//
// Request heads are parsed by Boost.Beast and bounded in size; a connection
// that sends no complete request head within the head time-out is closed,
// and so is a keep-alive connection that stays idle. Bodies are read by the
// handler as it needs them (Content-Length or chunked), and "Expect:
// 100-continue" is answered when the handler first reads, so a body the
// handler never asks for is never sent. A body that makes no progress for
// the body time-out fails the read; a reply the client does not take within
// the write time-out ends the connection.
//
// Hostile clients: connections are capped per client address and in total,
// with room in the total that only loopback callers may use; a connection
// that has not sent a body holds only a small read buffer.
#pragma once

#include <sys/socket.h>

#include <algorithm>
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace tw::server {

inline constexpr ErrorKind ErrServerClosed{"http: Server closed"};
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
  // Reads the whole body when it is at most max bytes, else ErrBodyTooLarge.
  Result<std::string> ReadBodyAtMost(std::size_t max);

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
  std::vector<std::pair<std::string, std::string>> headers_;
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

using Handler = std::function<Response(Request&)>;

struct HttpOptions {
  std::size_t MaxHeaderBytes = 64 * 1024;
  // From the first byte of a request, its whole head must arrive in this time.
  std::chrono::milliseconds HeadTimeout{std::chrono::seconds(60)};
  // A connection with no request begun (new, or kept alive after a reply)
  // is closed after this time.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(30)};
  // A body read fails when no byte of the body arrives for this long; a
  // slow sender that keeps sending is never cut off.
  std::chrono::milliseconds BodyTimeout{std::chrono::seconds(60)};
  // A reply must be taken by the client within this time.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
  // Connections open at once: in all, from one client address, and the part
  // of the total that only loopback callers (the desktop app, the admin
  // page) may take.
  std::size_t MaxConnections = 512;
  std::size_t MaxConnectionsPerClient = 32;
  std::size_t LoopbackReserve = 64;
};

// Which connections are let in, by client address. Not thread-safe: the
// server calls it under its own lock.
class ConnectionLimits {
 public:
  explicit ConnectionLimits(const HttpOptions& o)
      : total_(o.MaxConnections),
        perClient_(o.MaxConnectionsPerClient),
        reserve_(std::min(o.LoopbackReserve, o.MaxConnections)) {}

  // Counts a new connection from ip and returns true, or returns false when
  // it is over a limit. Loopback callers may use the whole total; others
  // leave the reserve free.
  bool Admit(const std::string& ip, bool loopback);
  // Forgets a connection admitted earlier.
  void Release(const std::string& ip, bool loopback);

  std::size_t Open() const { return open_; }

 private:
  std::size_t total_, perClient_, reserve_;
  std::size_t open_ = 0, openRemote_ = 0;
  std::unordered_map<std::string, std::size_t> byClient_;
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
  // Takes over an accepted socket: admits it and starts its thread, or
  // answers 503 and closes it.
  void startConnection(int fd, const sockaddr_storage& sa);

  int listenFd_;
  int wakeFd_;
  Handler handler_;
  HttpOptions options_;
  std::atomic<bool> closing_{false};
  CancelSource shutdown_;
  std::mutex mu_;
  std::condition_variable cv_;
  ConnectionLimits limits_;
  std::vector<std::shared_ptr<Connection>> conns_;
};

}  // namespace tw::server
