// A small HTTP/1.1 server: one thread per connection, keep-alive, streamed
// request bodies, and a graceful shutdown under a deadline.
//
// Request heads are parsed by Boost.Beast and bounded in size and lines; a
// connection that sends no complete request head within the request
// time-out is closed, and so is a keep-alive connection that stays idle. Bodies are read by the
// handler as it needs them (Content-Length or chunked), and "Expect:
// 100-continue" is answered when the handler first reads, so a body the
// handler never asks for is never sent. A body that makes no progress for
// the body time-out fails the read; a reply the client does not take within
// the write time-out ends the connection.
//
// Hostile clients: connections are capped per client address and in total,
// with room in the total kept for the owner on this computer (127.0.0.1)
// and for addresses that lately sent a request the handler vouched for (the
// paired phone). A connection that has not sent a body holds only a small
// read buffer and its thread a small stack; a head is bounded in bytes and
// in header lines, and a request the handler has not vouched for must send
// its head and body within a short time of its first byte.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "pc/server/connection_limits.hpp"
#include "pc/server/http_options.hpp"
#include "pc/server/http_request.hpp"

namespace tw::server {

inline constexpr ErrorKind ErrServerClosed{"http: Server closed"};
inline constexpr ErrorKind ErrHandlersStuck{"http: handlers still running after the shutdown grace"};

using Handler = std::function<Response(Request&)>;

class Connection;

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
  // until the deadline, then shuts every socket and waits StopGrace more for
  // the handlers. Returns an error when the deadline cut requests off, and
  // ErrHandlersStuck when handlers were still running after the grace: the
  // caller then ends the process rather than destroy what they use.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  friend class Connection;
  void connectionDone(Connection* c);
  void rememberClient(const std::string& ip);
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
