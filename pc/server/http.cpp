#include "pc/server/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/text.hpp"

namespace tw::server {

namespace http = boost::beast::http;

namespace {

// What a connection holds for reading while no body is on its way; the
// buffer grows (to kReadChunk) only for a long head or a chunked body, and
// shrinks back once the request is done.
constexpr std::size_t kIdleBuffer = 4 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;
// After the handler, up to this much unread body is read and dropped to keep
// the connection; a larger rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;
// Closing while the client still sends: how long what it sends is read and
// dropped, in all and since the last bytes came (see lingerBeforeClose).
constexpr auto kLingerTotal = std::chrono::seconds(2);
constexpr int kLingerQuietMs = 500;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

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

// Percent-decoding; plusAsSpace for query values.
std::optional<std::string> unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plusAsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string peerName(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

int millisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
}

// Waits until fd is ready for events or the time is up; false on time-out
// or a failed poll.
bool waitReady(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Sends all of data before the deadline: a client that does not read its
// reply cannot hold the connection's thread for longer.
bool sendAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const int left = millisLeft(deadline);
      if (left == 0 || !waitReady(fd, POLLOUT, left)) return false;
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The reply to a request that cannot be read as one.
Response badRequest() { return Response::text(400, "400 Bad Request"); }

// Refuses a connection without waiting for anything: one non-blocking send,
// then the socket is closed by its owner.
void refuseNow(int fd) {
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable\n";
  [[maybe_unused]] const ssize_t n = ::send(fd, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

// The client's address without its port, and whether it is a loopback one
// (127.0.0.0/8, ::1, or 127.x.y.z mapped into IPv6).
std::string hostOf(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, host, sizeof host);
  } else if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, host, sizeof host);
  }
  return host;
}

bool loopbackPeer(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Response Response::text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalFoldAscii(k, name)) return true;
  }
  return false;
}

std::string Request::queryParam(std::string_view name) const {
  std::string_view q = query_;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    return unescape(pair.substr(eq + 1), true).value_or("");
  }
  return "";
}

// One client connection, served on its own thread.
class Connection {
 public:
  Connection(HttpServer& server, int fd, const sockaddr_storage& sa)
      : server_(server), fd_(fd), peer_(peerName(sa)), ip_(hostOf(sa)), loopback_(loopbackPeer(sa)) {}
  ~Connection() { ::close(fd_); }

  // Serves requests until the connection ends. Nothing escapes: a failure
  // is answered 500 when no reply has begun, and the connection is closed.
  void run() noexcept;

  // Called by Shutdown: idle connections are closed at once; force closes any.
  void closeIfIdle() {
    std::lock_guard lock(mu_);
    if (!active_) ::shutdown(fd_, SHUT_RDWR);
  }
  void forceClose() { ::shutdown(fd_, SHUT_RDWR); }
  void refuse() { refuseNow(fd_); }

  const std::string& ip() const { return ip_; }
  bool loopback() const { return loopback_; }

  Result<std::size_t> readBody(std::span<char> buf);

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
  Fill fill(int timeoutMs);
  void resizeInput(std::size_t size);
  bool send(std::string_view data) {
    return sendAll(fd_, data, std::chrono::steady_clock::now() + server_.options_.writeTimeout);
  }
  bool reply(const Response& resp, bool keepAlive);
  Result<std::size_t> bodyFailed(Fill why);
  void sendContinueOnce();
  bool drainBody();
  void lingerBeforeClose();

  HttpServer& server_;
  int fd_;
  std::string peer_;
  std::string ip_;
  bool loopback_;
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
  bool broken_ = false;        // the connection cannot carry another request
  bool replyStarted_ = false;  // the final reply to this request has begun
};

void Connection::resizeInput(std::size_t size) {
  const std::size_t unread = end_ - begin_;
  auto next = std::make_unique_for_overwrite<char[]>(size);
  if (unread > 0) std::memcpy(next.get(), in_.get() + begin_, unread);
  in_ = std::move(next);
  size_ = size;
  begin_ = 0;
  end_ = unread;
}

Connection::Fill Connection::fill(int timeoutMs) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (size_ == 0) resizeInput(kIdleBuffer);
  if (end_ == size_) {
    if (begin_ > 0) {
      std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (size_ < kReadChunk) {
      resizeInput(std::min(size_ * 2, kReadChunk));
    } else {
      return Fill::Full;  // the caller's limit applies
    }
  }
  if (!waitReady(fd_, POLLIN, timeoutMs)) return Fill::TimedOut;
  for (;;) {
    const ssize_t n = ::recv(fd_, in_.get() + end_, size_ - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fill::Closed;
    end_ += static_cast<std::size_t>(n);
    return Fill::Data;
  }
}

Connection::Head Connection::readHead() {
  // An idle connection is given up at once when the server is closing, and
  // after the idle time-out otherwise; once a request has begun, its head
  // has the head time-out from its first byte.
  const auto& o = server_.options_;
  auto deadline = std::chrono::steady_clock::now() + std::min(o.idleTimeout, o.headTimeout);
  bool begun = false;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(o.maxHeaderBytes));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  for (;;) {
    if (begin_ < end_) {
      if (!begun) {
        std::lock_guard lock(mu_);
        if (server_.closing_) return Head::Closed;
        active_ = true;
        begun = true;
        deadline = std::chrono::steady_clock::now() + o.headTimeout;
      }
      boost::beast::error_code ec;
      const std::size_t used = parser_->put(boost::asio::buffer(in_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      // A second Host header makes the request's target ambiguous: refused
      // like any other malformed head.
      if (parser_->is_header_done()) return parser_->get().count(http::field::host) <= 1 ? Head::Ready : Head::Bad;
      if (ec == http::error::header_limit) return Head::TooLarge;
      if (ec && ec != http::error::need_more) return Head::Bad;
    }
    const int left = millisLeft(deadline);
    if (left == 0) return Head::Closed;
    switch (fill(left)) {
      case Fill::Data: break;
      case Fill::Full: return Head::TooLarge;  // a full buffer with no complete head is over any sane limit
      default: return Head::Closed;
    }
  }
}

void Connection::sendContinueOnce() {
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!send("HTTP/1.1 100 Continue\r\n\r\n")) broken_ = true;
  }
}

Result<std::size_t> Connection::bodyFailed(Fill why) {
  broken_ = true;
  bodyDone_ = true;
  if (why == Fill::TimedOut) return fail(ErrBodyTimeout);
  return fail(Error::msg("unexpected EOF"));
}

Result<std::size_t> Connection::readBody(std::span<char> buf) {
  if (bodyDone_ || buf.empty()) return 0;
  sendContinueOnce();
  const int timeoutMs = static_cast<int>(server_.options_.bodyTimeout.count());
  if (!chunked_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
    std::size_t got = 0;
    if (begin_ < end_) {
      got = std::min(want, end_ - begin_);
      std::memcpy(buf.data(), in_.get() + begin_, got);
      begin_ += got;
    } else {
      // Straight into the caller's buffer: a Content-Length body never
      // passes through the connection's own.
      if (!waitReady(fd_, POLLIN, timeoutMs)) return bodyFailed(Fill::TimedOut);
      ssize_t n;
      do {
        n = ::recv(fd_, buf.data(), want, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return bodyFailed(Fill::Closed);
      got = static_cast<std::size_t>(n);
    }
    remaining_ -= got;
    if (remaining_ == 0) bodyDone_ = true;
    return got;
  }
  if (size_ < kReadChunk) resizeInput(kReadChunk);
  auto& body = parser_->get().body();
  body.data = buf.data();
  body.size = buf.size();
  for (;;) {
    if (parser_->is_done()) {
      bodyDone_ = true;
      return buf.size() - body.size;
    }
    if (begin_ < end_) {
      boost::beast::error_code ec;
      begin_ += parser_->put(boost::asio::buffer(in_.get() + begin_, end_ - begin_), ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        broken_ = true;
        bodyDone_ = true;
        return fail(Error::msg("malformed chunked body"));
      }
      if (parser_->is_done()) bodyDone_ = true;
      if (body.size < buf.size() || bodyDone_) return buf.size() - body.size;
      if (!ec) continue;
    }
    const Fill f = fill(timeoutMs);
    if (f != Fill::Data) return bodyFailed(f);
  }
}

bool Connection::drainBody() {
  std::vector<char> sink(16 * 1024);
  std::size_t drained = 0;
  while (!bodyDone_ && !broken_) {
    if (!expectContinue_ || continueSent_) {
      auto n = readBody(sink);
      if (!n) return false;
      drained += *n;
      if (drained > kMaxDrain) return false;
    } else {
      // The client waits for our go-ahead; without it the body never comes.
      return false;
    }
  }
  return !broken_;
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
    const int left = millisLeft(until);
    if (left == 0 || !waitReady(fd_, POLLIN, std::min(left, kLingerQuietMs))) return;
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client closed too, or the server is shutting down
  }
}

// The one writer of replies: status line, the response's headers, Date,
// Content-Length, "Connection: close" unless the connection is kept, body.
bool Connection::reply(const Response& resp, bool keepAlive) {
  std::string out;
  out.reserve(256 + resp.body.size());
  out += "HTTP/1.1 " + std::to_string(resp.status) + " " + reasonPhrase(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += resp.body;
  replyStarted_ = true;
  return send(out);
}

void Connection::run() noexcept {
  try {
    serve();
  } catch (...) {
    // Out of memory or a library failure outside the handler: the request
    // cannot go on. A literal reply needs no allocation.
    if (!replyStarted_) {
      static constexpr std::string_view kFailed =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
          "Connection: close\r\n\r\nInternal Server Error\n";
      (void)sendAll(fd_, kFailed, std::chrono::steady_clock::now() + server_.options_.writeTimeout);
    }
  }
}

// Read a head, handle the request, write the reply; again while the
// connection may be kept.
void Connection::serve() {
  for (;;) {
    replyStarted_ = false;
    // Between requests the connection keeps only a small buffer.
    if (size_ > kIdleBuffer && end_ - begin_ <= kIdleBuffer) resizeInput(kIdleBuffer);
    const Head head = readHead();
    if (head == Head::Closed) return;
    if (head != Head::Ready) {
      const bool tooLarge = head == Head::TooLarge;
      if (reply(tooLarge ? Response::text(431, "431 Request Header Fields Too Large") : badRequest(), false)) {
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

bool Connection::readRequest(Request& req) {
  const auto& msg = parser_->get();
  req.conn_ = this;
  req.peer_ = peer_;
  req.shutdown_ = server_.shutdown_.token();
  req.method_ = std::string(sv(msg.method_string()));
  for (const auto& f : msg) req.headers_.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
  std::string_view target = sv(msg.target());
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto qmark = target.find('?');
  auto path = unescape(target.substr(0, qmark), false);
  if (!path || path->empty() || path->front() != '/') return false;
  req.path_ = std::move(*path);
  if (qmark != std::string_view::npos) req.query_ = std::string(target.substr(qmark + 1));
  return true;
}

bool Connection::beginBody() {
  chunked_ = parser_->chunked();
  remaining_ = chunked_ ? 0 : parser_->content_length().value_or(0);
  bodyDone_ = !chunked_ && remaining_ == 0;
  expectContinue_ = equalFoldAscii(sv(parser_->get()[http::field::expect]), "100-continue");
  continueSent_ = false;
  return parser_->keep_alive();
}

Response Connection::handle(Request& req) {
  try {
    return server_.handler_(req);
  } catch (...) {
    broken_ = true;
    return Response::text(500, "Internal Server Error");
  }
}

Result<std::size_t> Request::readBody(std::span<char> buf) { return conn_->readBody(buf); }

Result<std::string> Request::readBodyAtMost(std::size_t max) {
  std::string body;
  std::vector<char> buf(std::min<std::size_t>(64 * 1024, max + 1));
  for (;;) {
    auto n = readBody(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return body;
    if (body.size() + *n > max) return fail(ErrBodyTooLarge);
    body.append(buf.data(), *n);
  }
}

bool ConnectionLimits::admit(const std::string& ip, bool loopback) {
  if (open_ >= total_) return false;
  if (!loopback && openRemote_ >= total_ - reserve_) return false;
  auto& n = byClient_[ip];
  if (n >= perClient_) return false;
  ++n;
  ++open_;
  if (!loopback) ++openRemote_;
  return true;
}

void ConnectionLimits::release(const std::string& ip, bool loopback) {
  const auto it = byClient_.find(ip);
  if (it == byClient_.end() || it->second == 0) return;
  if (--it->second == 0) byClient_.erase(it);
  --open_;
  if (!loopback) --openRemote_;
}

HttpServer::HttpServer(int listenFd, Handler handler, HttpOptions options)
    : listenFd_(listenFd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC)),
      handler_(std::move(handler)),
      options_(options),
      limits_(options_) {}

HttpServer::~HttpServer() {
  // Nothing is left to report a request cut off to.
  if (!closing_) std::ignore = Shutdown(std::chrono::steady_clock::now());
  ::close(wakeFd_);
  ::close(listenFd_);
}

void HttpServer::connectionDone(Connection* c) {
  std::lock_guard lock(mu_);
  limits_.release(c->ip(), c->loopback());
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
  cv_.notify_all();
}

void HttpServer::startConnection(int fd, const sockaddr_storage& sa) {
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(*this, fd, sa);
  } catch (...) {
    refuseNow(fd);
    ::close(fd);
    return;
  }
  // From here the connection owns the socket and closes it when it goes.
  bool admitted = false;
  try {
    std::lock_guard lock(mu_);
    if (closing_) return;
    admitted = limits_.admit(conn->ip(), conn->loopback());
    if (admitted) conns_.push_back(conn);
  } catch (...) {
    if (admitted) {
      std::lock_guard lock(mu_);
      limits_.release(conn->ip(), conn->loopback());
    }
    admitted = false;
  }
  if (!admitted) {
    conn->refuse();
    return;
  }
  try {
    std::thread([this, conn] {
      conn->run();
      connectionDone(conn.get());
    }).detach();
  } catch (...) {
    // No thread for it (the system's limit on threads or memory): the client
    // is told to come back later, and the server goes on.
    connectionDone(conn.get());
    conn->refuse();
  }
}

Status HttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (closing_) return fail(ErrServerClosed);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("poll", "listener", errno));
    }
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents & (POLLERR | POLLNVAL)) return fail(Error::msg("accept: listener failed"));
      continue;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: wait a little, as a busy server must.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return fail(Error::sys("accept", "tcp", errno));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    startConnection(fd, sa);
  }
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  closing_ = true;
  // Handlers waiting for something (an upload slot) give up now.
  shutdown_.cancel();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
  // Stop listening at once: new connections are refused from here on. The
  // descriptor itself is closed with the server.
  ::shutdown(listenFd_, SHUT_RDWR);
  std::unique_lock lock(mu_);
  for (const auto& c : conns_) c->closeIfIdle();
  const bool finished = cv_.wait_until(lock, deadline, [this] { return conns_.empty(); });
  if (finished) return {};
  for (const auto& c : conns_) c->forceClose();
  // Closed sockets make every blocked read and write return at once.
  cv_.wait(lock, [this] { return conns_.empty(); });
  return fail(Error::msg("context deadline exceeded"));
}

}  // namespace tw::server
