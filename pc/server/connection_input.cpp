// A connection's input: its read buffer, the request head (parsed by
// Boost.Beast, bounded in size and time), the request built from it, and
// the body as the handler reads it, Content-Length or chunked, with
// "100 Continue" sent on the first read. All of it runs on the
// connection's own thread.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "pc/server/connection.hpp"

namespace tw::server {

namespace {

// After the handler, up to this much unread body is read and dropped to keep
// the connection; a larger rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

void Connection::resizeInput(std::size_t size) {
  const std::size_t unread = end_ - begin_;
  auto next = std::make_unique_for_overwrite<char[]>(size);
  if (unread > 0) std::memcpy(next.get(), in_.get() + begin_, unread);
  in_ = std::move(next);
  size_ = size;
  begin_ = 0;
  end_ = unread;
}

Connection::Fill Connection::fill(int timeoutMs, std::size_t maxSize) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (size_ == 0) resizeInput(detail::kIdleBuffer);
  if (end_ == size_) {
    if (begin_ > 0) {
      std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (size_ < maxSize) {
      resizeInput(std::min(size_ * 2, maxSize));
    } else {
      return Fill::Full;  // the caller's limit applies
    }
  }
  if (!detail::waitReady(fd_, POLLIN, timeoutMs)) return Fill::TimedOut;
  for (;;) {
    const ssize_t n = ::recv(fd_, in_.get() + end_, size_ - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fill::Closed;
    end_ += static_cast<std::size_t>(n);
    return Fill::Data;
  }
}

bool Connection::countHeadLines() {
  // Beast takes a head only once it is whole, so until then the unread bytes
  // are the head's: its lines are counted as they arrive, before the parser
  // makes a field of each.
  const char* p = in_.get() + begin_;
  const std::size_t avail = end_ - begin_;
  for (; !headEnded_ && headScanned_ < avail; ++headScanned_) {
    const char c = p[headScanned_];
    if (c == '\n') {
      headEnded_ = lineEmpty_;
      if (!headEnded_) ++headLines_;
      lineEmpty_ = true;
    } else if (c != '\r') {
      lineEmpty_ = false;
    }
  }
  // The request line and the header lines.
  return headLines_ <= server_.options_.MaxHeaderFields + 1;
}

Connection::Head Connection::readHead() {
  // An idle connection is given up at once when the server is closing, and
  // after the idle time-out otherwise; once a request has begun, its head
  // (and its body, until a handler vouches for it) has the request time-out
  // from its first byte.
  const auto& o = server_.options_;
  auto deadline = std::chrono::steady_clock::now() + std::min(o.IdleTimeout, o.RequestTimeout);
  bool begun = false;
  authenticated_ = false;
  headLines_ = headScanned_ = 0;
  lineEmpty_ = headEnded_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(o.MaxHeaderBytes));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  for (;;) {
    if (begin_ < end_) {
      if (!begun) {
        std::lock_guard lock(mu_);
        if (server_.closing_) return Head::Closed;
        active_ = true;
        begun = true;
        requestDeadline_ = std::chrono::steady_clock::now() + o.RequestTimeout;
        deadline = requestDeadline_;
      }
      if (!countHeadLines()) return Head::TooLarge;
      boost::beast::error_code ec;
      const std::size_t used = parser_->put(boost::asio::buffer(in_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      headScanned_ -= std::min(used, headScanned_);
      // A second Host header makes the request's target ambiguous: refused
      // like any other malformed head.
      if (parser_->is_header_done()) return parser_->get().count(http::field::host) <= 1 ? Head::Ready : Head::Bad;
      if (ec == http::error::header_limit) return Head::TooLarge;
      if (ec && ec != http::error::need_more) return Head::Bad;
    }
    const int left = detail::millisLeft(deadline);
    if (left == 0) return Head::Closed;
    // A head never needs more buffer than its byte limit.
    switch (fill(left, std::max(o.MaxHeaderBytes, detail::kIdleBuffer))) {
      case Fill::Data: break;
      case Fill::Full: return Head::TooLarge;  // a full buffer with no complete head is over any sane limit
      default: return Head::Closed;
    }
  }
}

bool Connection::readRequest(Request& req) {
  const auto& msg = parser_->get();
  req.conn_ = this;
  req.peer_ = peer_;
  req.shutdown_ = server_.shutdown_.Token();
  req.method_ = std::string(sv(msg.method_string()));
  // Views, not copies: the parsed head outlives the handler call.
  for (const auto& f : msg) req.headers_.emplace_back(sv(f.name_string()), sv(f.value()));
  std::string_view target = sv(msg.target());
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto qmark = target.find('?');
  auto path = detail::unescape(target.substr(0, qmark), false);
  if (!path || path->empty() || path->front() != '/') return false;
  req.path_ = std::move(*path);
  if (qmark != std::string_view::npos) req.query_ = std::string(target.substr(qmark + 1));
  return true;
}

bool Connection::beginBody() {
  chunked_ = parser_->chunked();
  remaining_ = chunked_ ? 0 : parser_->content_length().value_or(0);
  bodyDone_ = !chunked_ && remaining_ == 0;
  expectContinue_ = EqualFoldAscii(sv(parser_->get()[http::field::expect]), "100-continue");
  continueSent_ = false;
  bodyLimit_ = UINT64_MAX;
  bodyRead_ = 0;
  return parser_->keep_alive();
}

bool Connection::LimitBody(std::size_t max) {
  bodyLimit_ = max;
  return chunked_ || remaining_ <= max;
}

void Connection::MarkAuthenticated() {
  authenticated_ = true;
  server_.rememberClient(ip_);
}

int Connection::bodyWaitMs() const {
  const int idle = static_cast<int>(server_.options_.BodyTimeout.count());
  return authenticated_ ? idle : std::min(idle, detail::millisLeft(requestDeadline_));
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
  if (why == Fill::TimedOut) return Fail(ErrBodyTimeout);
  return Fail(Error::Msg("unexpected EOF"));
}

Result<std::size_t> Connection::ReadBody(std::span<char> buf) {
  if (bodyDone_ || buf.empty()) return 0;
  // Past the route's limit the body is not read on: the connection closes.
  // A chunked body at the limit may still be at its end.
  if (chunked_ && bodyRead_ >= bodyLimit_) {
    char probe = 0;
    auto n = readBodyPiece({&probe, 1});
    if (!n || *n == 0) return n;
  }
  if (bodyRead_ >= bodyLimit_ || (!chunked_ && remaining_ > bodyLimit_ - bodyRead_)) {
    broken_ = true;
    return Fail(ErrBodyTooLarge);
  }
  buf = buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bodyLimit_ - bodyRead_)));
  auto n = readBodyPiece(buf);
  if (n) bodyRead_ += *n;
  return n;
}

Result<std::size_t> Connection::readBodyPiece(std::span<char> buf) {
  sendContinueOnce();
  const int timeoutMs = bodyWaitMs();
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
      if (timeoutMs == 0 || !detail::waitReady(fd_, POLLIN, timeoutMs)) return bodyFailed(Fill::TimedOut);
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
  // A large chunked body (an upload) is read in large pieces; a small one
  // (a JSON request) keeps the connection's small buffer.
  if (size_ < detail::kReadChunk && bodyLimit_ > detail::kReadChunk) resizeInput(detail::kReadChunk);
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
        return Fail(Error::Msg("malformed chunked body"));
      }
      if (parser_->is_done()) bodyDone_ = true;
      if (body.size < buf.size() || bodyDone_) return buf.size() - body.size;
      if (!ec) continue;
    }
    const Fill f = timeoutMs == 0 ? Fill::TimedOut : fill(timeoutMs, detail::kReadChunk);
    if (f != Fill::Data) return bodyFailed(f);
  }
}

bool Connection::drainBody() {
  std::vector<char> sink(16 * 1024);
  std::size_t drained = 0;
  while (!bodyDone_ && !broken_) {
    if (!expectContinue_ || continueSent_) {
      auto n = ReadBody(sink);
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

}  // namespace tw::server
