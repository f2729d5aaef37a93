// A connection's request loop and its replies: read a head, hand the
// request to the handler, write the one reply, keep the connection or close
// it (reading and dropping what the client still sends). Runs on the
// connection's own thread; no exception leaves Run().
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "pc/server/connection.hpp"

namespace tw::server {

namespace {

// Closing while the client still sends: how long what it sends is read and
// dropped, in all and since the last bytes came (see lingerBeforeClose).
constexpr auto kLingerTotal = std::chrono::seconds(2);
constexpr int kLingerQuietMs = 500;

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

std::string httpDate() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The reply to a request that cannot be read as one.
Response badRequest() { return Response::Text(400, "400 Bad Request"); }

}  // namespace

void Connection::Run() noexcept {
  try {
    serve();
  } catch (...) {
    // Out of memory or a library failure outside the handler: the request
    // cannot go on. A literal reply needs no allocation.
    if (!replyStarted_) {
      static constexpr std::string_view kFailed =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
          "Connection: close\r\n\r\nInternal Server Error\n";
      (void)detail::sendAll(fd_, kFailed, std::chrono::steady_clock::now() + server_.options_.WriteTimeout);
    }
  }
}

// Read a head, handle the request, write the reply; again while the
// connection may be kept.
void Connection::serve() {
  for (;;) {
    replyStarted_ = false;
    // Between requests the connection keeps only a small buffer.
    if (size_ > detail::kIdleBuffer && end_ - begin_ <= detail::kIdleBuffer) resizeInput(detail::kIdleBuffer);
    const Head head = readHead();
    if (head == Head::Closed) return;
    if (head != Head::Ready) {
      const bool tooLarge = head == Head::TooLarge;
      if (reply(tooLarge ? Response::Text(431, "431 Request Header Fields Too Large") : badRequest(), false)) {
        lingerBeforeClose();
      }
      return;
    }
    Request req;
    if (!readRequest(req)) {
      reply(badRequest(), false);
      return;
    }
    const bool keepAlive = beginBody();
    const Response resp = handle(req);

    bool reuse = keepAlive && !broken_ && !server_.closing_;
    if (reuse && !bodyDone_) reuse = drainBody();
    const bool sent = reply(resp, reuse);
    {
      std::lock_guard lock(mu_);
      active_ = false;
    }
    if (sent && !reuse && !bodyDone_) lingerBeforeClose();
    if (!sent || !reuse || server_.closing_) return;
  }
}

Response Connection::handle(Request& req) {
  try {
    return server_.handler_(req);
  } catch (...) {
    broken_ = true;
    return Response::Text(500, "Internal Server Error");
  }
}

// The one writer of replies: status line, the response's headers, Date,
// Content-Length, "Connection: close" unless the connection is kept, body.
bool Connection::reply(const Response& resp, bool keepAlive) {
  std::string out;
  out.reserve(256 + resp.Body.size());
  out += "HTTP/1.1 " + std::to_string(resp.Status) + " " + reasonPhrase(resp.Status) + "\r\n";
  for (const auto& [k, v] : resp.Headers) out += k + ": " + v + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += resp.Body;
  replyStarted_ = true;
  return send(out);
}

// A reply sent before the request was read to its end: closing the socket
// with unread bytes in it makes the kernel answer with a reset, which can
// destroy the reply before the client has read it. So the sending side is
// shut first and what still comes is read and dropped, for a short while.
void Connection::lingerBeforeClose() {
  if (server_.closing_) return;
  ::shutdown(fd_, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kLingerTotal;
  char sink[16 * 1024];
  for (;;) {
    const int left = detail::millisLeft(until);
    if (left == 0 || !detail::waitReady(fd_, POLLIN, std::min(left, kLingerQuietMs))) return;
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client closed too, or the server is shutting down
  }
}

}  // namespace tw::server
