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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plusAsSpace for query values.
std::optional<std::string> unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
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

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  Connection(HttpServer& server, int fd, std::string peer) : server_(server), fd_(fd), peer_(std::move(peer)) {}
  ~Connection() { ::close(fd_); }

  void run();

  // Called by Shutdown: idle connections are closed at once; force closes any.
  void closeIfIdle() {
    std::lock_guard lock(mu_);
    if (!active_) ::shutdown(fd_, SHUT_RDWR);
  }
  void forceClose() { ::shutdown(fd_, SHUT_RDWR); }

  Result<std::size_t> readBody(std::span<char> buf);

 private:
  enum class Head { Ready, Closed, Bad, TooLarge };
  Head readHead();
  bool fill(int timeoutMs);
  void sendContinueOnce();
  bool drainBody();
  void lingerBeforeClose();

  HttpServer& server_;
  int fd_;
  std::string peer_;
  std::mutex mu_;
  bool active_ = false;

  std::vector<char> in_ = std::vector<char>(kReadChunk);
  std::size_t begin_ = 0, end_ = 0;  // unread input is in_[begin_, end_)

  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // body bytes left (Content-Length framing)
  bool bodyDone_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool broken_ = false;  // the connection cannot carry another request
};

bool Connection::fill(int timeoutMs) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == in_.size()) {
    if (begin_ == 0) return false;  // full: the caller's limit applies
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (timeoutMs >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

Connection::Head Connection::readHead() {
  const auto deadline = std::chrono::steady_clock::now() + server_.options_.headTimeout;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.options_.maxHeaderBytes));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  for (;;) {
    if (begin_ < end_) {
      {
        std::lock_guard lock(mu_);
        if (!active_) {
          if (server_.closing_) return Head::Closed;
          active_ = true;
        }
      }
      boost::beast::error_code ec;
      const std::size_t used = parser_->put(boost::asio::buffer(in_.data() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (parser_->is_header_done()) return Head::Ready;
      if (ec == http::error::header_limit) return Head::TooLarge;
      if (ec && ec != http::error::need_more) return Head::Bad;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Head::Closed;
    if (!fill(static_cast<int>(left.count()))) {
      // A full buffer with no complete head is over any sane limit.
      return end_ - begin_ == in_.size() ? Head::TooLarge : Head::Closed;
    }
  }
}

void Connection::sendContinueOnce() {
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) broken_ = true;
  }
}

Result<std::size_t> Connection::readBody(std::span<char> buf) {
  if (bodyDone_ || buf.empty()) return 0;
  sendContinueOnce();
  if (!chunked_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
    std::size_t got = 0;
    if (begin_ < end_) {
      got = std::min(want, end_ - begin_);
      std::memcpy(buf.data(), in_.data() + begin_, got);
      begin_ += got;
    } else {
      ssize_t n;
      do {
        n = ::recv(fd_, buf.data(), want, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        broken_ = true;
        bodyDone_ = true;
        return fail(Error::msg("unexpected EOF"));
      }
      got = static_cast<std::size_t>(n);
    }
    remaining_ -= got;
    if (remaining_ == 0) bodyDone_ = true;
    return got;
  }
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
      begin_ += parser_->put(boost::asio::buffer(in_.data() + begin_, end_ - begin_), ec);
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
    if (!fill(-1)) {
      broken_ = true;
      bodyDone_ = true;
      return fail(Error::msg("unexpected EOF"));
    }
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
  std::vector<char> sink(64 * 1024);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kLingerQuietMs)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client closed too, or the server is shutting down
  }
}

void Connection::run() {
  for (;;) {
    const Head head = readHead();
    if (head == Head::Closed) return;
    if (head != Head::Ready) {
      const Response r = head == Head::TooLarge ? Response::text(431, "431 Request Header Fields Too Large")
                                                : Response::text(400, "400 Bad Request");
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + r.body;
      if (sendAll(fd_, out)) lingerBeforeClose();
      return;
    }

    auto& msg = parser_->get();
    Request req;
    req.conn_ = this;
    req.peer_ = peer_;
    req.method_ = std::string(sv(msg.method_string()));
    for (const auto& f : msg) req.headers_.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
    std::string_view target = sv(msg.target());
    if (target.starts_with("http://") || target.starts_with("https://")) {
      const auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const auto qmark = target.find('?');
    auto path = unescape(target.substr(0, qmark), false);
    if (!path || path->empty() || path->front() != '/') {
      sendAll(fd_, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request");
      return;
    }
    req.path_ = std::move(*path);
    if (qmark != std::string_view::npos) req.query_ = std::string(target.substr(qmark + 1));

    chunked_ = parser_->chunked();
    const auto len = parser_->content_length();
    remaining_ = chunked_ ? 0 : len.value_or(0);
    bodyDone_ = !chunked_ && remaining_ == 0;
    expectContinue_ = equalFoldAscii(sv(msg[http::field::expect]), "100-continue");
    continueSent_ = false;
    const bool keepAlive = parser_->keep_alive();

    Response resp;
    try {
      resp = server_.handler_(req);
    } catch (const std::exception&) {
      resp = Response::text(500, "Internal Server Error");
      broken_ = true;
    }

    bool reuse = keepAlive && !broken_ && !server_.closing_;
    if (reuse && !bodyDone_) reuse = drainBody();

    std::string out;
    out.reserve(256 + resp.body.size());
    out += "HTTP/1.1 " + std::to_string(resp.status) + " " + reasonPhrase(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Date: " + httpDate() + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (!reuse) out += "Connection: close\r\n";
    out += "\r\n";
    out += resp.body;
    const bool sent = sendAll(fd_, out);
    {
      std::lock_guard lock(mu_);
      active_ = false;
    }
    if (sent && !reuse && !bodyDone_) lingerBeforeClose();
    if (!sent || !reuse || server_.closing_) return;
  }
}

Result<std::size_t> Request::readBody(std::span<char> buf) { return conn_->readBody(buf); }

Result<std::string> Request::readBodyAtMost(std::size_t max) {
  std::string body;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = readBody(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return body;
    if (body.size() + *n > max) return fail(ErrBodyTooLarge);
    body.append(buf.data(), *n);
  }
}

HttpServer::HttpServer(int listenFd, Handler handler, HttpOptions options)
    : listenFd_(listenFd), wakeFd_(::eventfd(0, EFD_CLOEXEC)), handler_(std::move(handler)), options_(options) {}

HttpServer::~HttpServer() {
  if (!closing_) Shutdown(std::chrono::steady_clock::now());
  ::close(wakeFd_);
  ::close(listenFd_);
}

void HttpServer::connectionDone(Connection* c) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
  cv_.notify_all();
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
    auto conn = std::make_shared<Connection>(*this, fd, peerName(sa));
    {
      std::lock_guard lock(mu_);
      if (closing_ || conns_.size() >= options_.maxConnections) continue;  // conn closes the socket
      conns_.push_back(conn);
    }
    std::thread([this, conn] {
      conn->run();
      connectionDone(conn.get());
    }).detach();
  }
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  closing_ = true;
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
