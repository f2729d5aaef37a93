// What a handler sees of a request and builds as its reply: headers and
// query parameters of the request, its body read through the connection,
// and plain-text replies. A Request lives on its connection's thread for
// the length of one handler call.
#include "pc/server/http_request.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "pc/server/connection.hpp"

namespace tw::server {

namespace detail {

// Undoes percent-encoding in one pass. A cut-off or non-hex escape fails the whole string with
// nullopt, which callers can tell from an empty result.
std::optional<std::string> unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A digit past the end counts as -1, so "%4" at the end fails just as "%zz" does.
      const int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a '+' that goes straight to the output and so is not turned
      // into a space.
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

}  // namespace detail

Response Response::Text(int status, std::string_view text) {
  Response r;
  r.Status = status;
  r.Headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.Body = std::string(text) + "\n";
  return r;
}

// An absent header and one with an empty value look the same here; HasHeader tells them apart.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFoldAscii(k, name)) return true;
  }
  return false;
}

// Splits on '&' and '=' before decoding, so an escaped separator stays in its value: "q=x+y%26z"
// yields "x y&z" for q.
std::string Request::QueryParam(std::string_view name) const {
  std::string_view q = query_;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = detail::unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    // The first matching key decides: if its value is malformed the result is empty, and later
    // duplicates are not tried.
    return detail::unescape(pair.substr(eq + 1), true).value_or("");
  }
  return "";
}

Result<std::size_t> Request::ReadBody(std::span<char> buf) { return conn_->ReadBody(buf); }

bool Request::LimitBody(std::size_t max) { return conn_->LimitBody(max); }

void Request::MarkAuthenticated() { conn_->MarkAuthenticated(); }

Result<std::string> Request::ReadBodyAtMost(std::size_t max) {
  std::string body;
  // With max 0 the buffer still has one byte, so an unwanted body can show itself.
  std::vector<char> buf(std::min<std::size_t>(16 * 1024, max + 1));
  for (;;) {
    TW_ASSIGN_OR_RETURN(auto n, ReadBody(buf));
    if (n == 0) return body;
    // Checked before appending, so body never grows beyond max; exactly max bytes pass.
    if (body.size() + n > max) return Fail(ErrBodyTooLarge);
    body.append(buf.data(), n);
  }
}

}  // namespace tw::server
