// One client connection of the HTTP server, and the socket helpers its
// files share. Internal to pc/server.
//
// A Connection is owned by the server (a shared_ptr in its list) and by the
// thread that serves it; it closes its socket when it goes. Run() and all it
// calls run on the connection's own thread. The server calls CloseIfIdle,
// ForceClose and refuse from its threads, and IP() and Admitted(), fixed
// before its thread starts; of the connection's state only active_ is
// shared, under mu_.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pc/server/http.hpp"

namespace tw::server {

namespace http = boost::beast::http;

namespace detail {

// What a connection holds for reading while no body is on its way; the
// buffer grows (to kReadChunk) only for a long head or a chunked body, and
// shrinks back once the request is done.
constexpr std::size_t kIdleBuffer = 4 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;

// Percent-decoding; plusAsSpace for query values.
std::optional<std::string> unescape(std::string_view s, bool plusAsSpace);

// The peer's address as "host:port" ("[v6]:port" for IPv6); empty for any
// other family.
std::string peerName(const sockaddr_storage& sa);

// The client's address without its port.
std::string hostOf(const sockaddr_storage& sa);

// Milliseconds from now to deadline, 0 once it has passed.
int millisLeft(std::chrono::steady_clock::time_point deadline);

// Waits until fd is ready for events or the time is up; false on time-out
// or a failed poll.
bool waitReady(int fd, short events, int timeoutMs);

// Sends all of data before the deadline: a client that does not read its
// reply cannot hold the connection's thread for longer.
bool sendAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

// Refuses a connection without waiting for anything: one non-blocking send,
// then the socket is closed by its owner.
void refuseNow(int fd);

}  // namespace detail

// One client connection, served on its own thread.
class Connection {
 public:
  Connection(HttpServer& server, int fd, const sockaddr_storage& sa)
      : server_(server),
        fd_(fd),
        peer_(detail::peerName(sa)),
        ip_(detail::hostOf(sa)) {}
  ~Connection() { ::close(fd_); }

  // Serves requests until the connection ends. Nothing escapes: a failure
  // is answered 500 when no reply has begun, and the connection is closed.
  void Run() noexcept;

  // Called by Shutdown: idle connections are closed at once; force closes any.
  void CloseIfIdle() {
    std::lock_guard lock(mu_);
    if (!active_) ::shutdown(fd_, SHUT_RDWR);
  }
  void ForceClose() { ::shutdown(fd_, SHUT_RDWR); }
  void Refuse() { detail::refuseNow(fd_); }

  const std::string& IP() const { return ip_; }
  // What the connection was admitted as; set by the server before it runs.
  Caller Admitted() const { return admitted_; }
  void SetAdmitted(Caller who) { admitted_ = who; }

  Result<std::size_t> ReadBody(std::span<char> buf);
  bool LimitBody(std::size_t max);
  void MarkAuthenticated();

 private:
  enum class Head { Ready, Closed, Bad, TooLarge };
  enum class Fill { Data, Closed, TimedOut, Full };
  void serve();
  Head readHead();
  // The request's method, target and headers from the head just read;
  // false when its target names no usable path.
  bool readRequest(Request& req);
  // Sets up the body's framing; whether the client would keep the connection.
  bool beginBody();
  // The handler's reply; a failure that escapes it is a 500 that ends the connection.
  Response handle(Request& req);
  // Reads what has come, growing the buffer up to maxSize when it is full.
  Fill fill(int timeoutMs, std::size_t maxSize);
  // Counts the head's lines among the unread bytes; false past the cap.
  bool countHeadLines();
  // How long a body read may wait: the body time-out, and for a request
  // no handler has vouched for, what is left of its time.
  int bodyWaitMs() const;
  void resizeInput(std::size_t size);
  bool send(std::string_view data) {
    return detail::sendAll(fd_, data, std::chrono::steady_clock::now() + server_.options_.WriteTimeout);
  }
  bool reply(const Response& resp, bool keepAlive);
  Result<std::size_t> bodyFailed(Fill why);
  // One piece of the body within the route's limit.
  Result<std::size_t> readBodyPiece(std::span<char> buf);
  void sendContinueOnce();
  bool drainBody();
  void lingerBeforeClose();

  HttpServer& server_;
  int fd_;
  std::string peer_;
  std::string ip_;
  Caller admitted_ = Caller::Stranger;
  std::mutex mu_;
  bool active_ = false;

  // Unread input is in_[begin_, end_); nothing is allocated until the first read.
  std::unique_ptr<char[]> in_;
  std::size_t size_ = 0;
  std::size_t begin_ = 0, end_ = 0;

  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // body bytes left (Content-Length framing)
  bool bodyDone_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::uint64_t bodyLimit_ = UINT64_MAX;  // the route's limit on body bytes
  std::uint64_t bodyRead_ = 0;            // body bytes handed to the handler
  bool authenticated_ = false;            // the handler vouched for this request
  std::chrono::steady_clock::time_point requestDeadline_{};  // from the head's first byte
  // Head lines counted in in_[begin_, begin_ + headScanned_); the head ends
  // at an empty line.
  std::size_t headLines_ = 0, headScanned_ = 0;
  bool lineEmpty_ = false, headEnded_ = false;
  bool broken_ = false;        // the connection cannot carry another request
  bool replyStarted_ = false;  // the final reply to this request has begun
};

}  // namespace tw::server
