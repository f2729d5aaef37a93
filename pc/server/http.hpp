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
inline constexpr ErrorKind ErrHandlersStuck{"http: handlers still running after the shutdown grace"};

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

using Handler = std::function<Response(Request&)>;

struct HttpOptions {
  std::size_t MaxHeaderBytes = 64 * 1024;
  // Header lines in one head; more is answered 431. A phone sends about
  // ten, a browser about twenty; each line costs the parser an allocation.
  std::size_t MaxHeaderFields = 100;
  // From the first byte of a request, its whole head, and its body until
  // the handler vouches for the caller (MarkAuthenticated), must arrive in
  // this time. A pairing body is a few hundred bytes; a phone on a slow
  // network sends it in well under a second.
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(10)};
  // A connection with no request begun (new, or kept alive after a reply)
  // is closed after this time.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(30)};
  // A body read fails when no byte of the body arrives for this long; a
  // slow sender that keeps sending is never cut off.
  std::chrono::milliseconds BodyTimeout{std::chrono::seconds(60)};
  // A reply must be taken by the client within this time.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
  // Connections open at once: in all, from one client address, the part of
  // the total that only the owner at 127.0.0.1 (the desktop app, the admin
  // page) may take, and the part that only known clients or the owner may
  // take.
  std::size_t MaxConnections = 512;
  std::size_t MaxConnectionsPerClient = 32;
  std::size_t LoopbackReserve = 64;
  std::size_t KnownClientReserve = 32;
  // Shutdown: after its deadline every socket is shut and the handlers
  // still running get this long to return; then Shutdown returns anyway.
  std::chrono::milliseconds StopGrace{std::chrono::seconds(2)};
};

// Who a connection's address is, for admission.
enum class Caller {
  Stranger,
  Known,  // an address that lately sent a request the handler vouched for
  Owner,  // 127.0.0.1 or ::1, where the desktop app and the admin page connect
};

// The owner's own addresses: 127.0.0.1, ::1 and ::ffff:127.0.0.1. Other
// loopback addresses (127.0.0.2...) can be bound by any local program.
bool ownerAddress(std::string_view ip);

// Which connections are let in, by client address. Not thread-safe: the
// server calls it under its own lock.
class ConnectionLimits {
 public:
  explicit ConnectionLimits(const HttpOptions& o)
      : total_(o.MaxConnections),
        perClient_(o.MaxConnectionsPerClient),
        ownerReserve_(std::min(o.LoopbackReserve, o.MaxConnections)),
        knownReserve_(std::min(o.KnownClientReserve, o.MaxConnections - ownerReserve_)) {}

  // Counts a new connection from ip and returns true, or returns false when
  // it is over a limit. The owner may use the whole total; a known client
  // leaves the owner's reserve free, a stranger both reserves.
  bool Admit(const std::string& ip, Caller who);
  // Forgets a connection admitted earlier as who.
  void Release(const std::string& ip, Caller who);

  // An address whose request the handler vouched for becomes known for
  // kKnownFor; at most kMaxKnown are kept, the oldest making room.
  void Remember(const std::string& ip, std::chrono::steady_clock::time_point now);
  Caller Classify(const std::string& ip, std::chrono::steady_clock::time_point now) const;

  std::size_t Open() const { return open_; }

  // A day covers a phone that is away overnight; a handful of addresses
  // covers the bound phone changing networks.
  static constexpr std::chrono::hours kKnownFor{24};
  static constexpr std::size_t kMaxKnown = 8;

 private:
  std::size_t total_, perClient_, ownerReserve_, knownReserve_;
  std::size_t open_ = 0, openNotOwner_ = 0, openStrangers_ = 0;
  std::unordered_map<std::string, std::size_t> byClient_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> known_;  // address, last vouched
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
