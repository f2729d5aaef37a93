#include "pc/multipart/multipart.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace tw::multipart {
namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// A token character of the MIME header grammar: printable ASCII except the
// separators.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool isBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr;
}

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), isBoundaryChar);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// A header value of the form `type[/subtype] *(";" name "=" value)`.
struct HeaderValue {
  std::string type;  // lower case, "type/subtype" when a subtype was asked for
  std::vector<Param> params;

  const Param* find(std::string_view name) const {
    for (const Param& p : params) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
};

// Parses a Content-Type (withSubtype) or Content-Disposition value. Spaces and
// tabs may surround the separators; a trailing ";" is allowed. A quoted value
// may contain any byte but control characters; a backslash escapes a quote or
// a backslash and stands for itself before anything else, so that Windows
// paths sent unescaped keep their backslashes. On failure returns a short
// description.
std::expected<HeaderValue, std::string> parseHeaderValue(std::string_view s, bool withSubtype) {
  std::size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < s.size() && isSpaceOrTab(s[pos])) ++pos;
  };
  auto token = [&] {
    const std::size_t start = pos;
    while (pos < s.size() && isTokenChar(s[pos])) ++pos;
    return s.substr(start, pos - start);
  };

  HeaderValue out;
  skipSpace();
  const std::string_view type = token();
  if (type.empty()) return std::unexpected("missing type");
  out.type = lowerAscii(type);
  if (withSubtype) {
    if (pos >= s.size() || s[pos] != '/') return std::unexpected("missing subtype");
    ++pos;
    const std::string_view sub = token();
    if (sub.empty()) return std::unexpected("missing subtype");
    out.type += '/';
    out.type += lowerAscii(sub);
  }
  for (;;) {
    skipSpace();
    if (pos == s.size()) break;
    if (s[pos] != ';') return std::unexpected("unexpected character after " + out.type);
    ++pos;
    skipSpace();
    if (pos == s.size()) break;
    const std::string_view name = token();
    if (name.empty()) return std::unexpected("bad parameter name");
    skipSpace();
    if (pos == s.size() || s[pos] != '=') return std::unexpected("parameter without value");
    ++pos;
    skipSpace();
    Param param{lowerAscii(name), {}};
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < s.size()) {
        const char c = s[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return std::unexpected("control character in quoted value");
        if (c == '\\' && pos < s.size() && (s[pos] == '"' || s[pos] == '\\')) {
          param.value += s[pos++];
          continue;
        }
        param.value += c;
      }
      if (!closed) return std::unexpected("unterminated quoted value");
    } else {
      const std::string_view value = token();
      if (value.empty()) return std::unexpected("bad value of parameter " + param.name);
      param.value = value;
    }
    if (out.find(param.name) != nullptr) return std::unexpected("duplicate parameter " + param.name);
    out.params.push_back(std::move(param));
  }
  return out;
}

// Decodes an extended parameter value: charset'language'percent-encoded
// bytes. UTF-8 and US-ASCII bytes are taken as they are; ISO-8859-1 is
// converted to UTF-8.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = lowerAscii(v.substr(0, q1));
  const bool latin1 = charset == "iso-8859-1";
  if (!latin1 && charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(v[i]);
    if (v[i] == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      const int hi = hexDigitValue(v[i + 1]);
      const int lo = hexDigitValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      byte = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (latin1 && byte >= 0x80) {
      appendRune(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace

Result<std::string> boundaryFromContentType(std::string_view contentType) {
  auto parsed = parseHeaderValue(contentType, true);
  if (!parsed) return fail(Error::wrap("content type: " + parsed.error(), ErrNotMultipart));
  if (parsed->type != "multipart/form-data") {
    return fail(Error::wrap("content type " + parsed->type, ErrNotMultipart));
  }
  const Param* b = parsed->find("boundary");
  if (b == nullptr || b->value.empty()) return fail(Error::wrap("missing boundary", ErrNotMultipart));
  if (b->value.size() > kMaxBoundary) return fail(Error::wrap("boundary too long", ErrNotMultipart));
  if (!validBoundary(b->value)) return fail(Error::wrap("invalid boundary", ErrNotMultipart));
  return b->value;
}

Parser::Parser(std::string boundary, Limits limits, Handler& handler)
    : boundary_(std::move(boundary)),
      delimiter_("\n--" + boundary_),
      lookahead_(delimiter_.size() + 2),
      limits_(limits),
      handler_(handler) {
  if (!validBoundary(boundary_)) {
    state_ = State::failed;
    error_ = Error::wrap("invalid boundary", ErrMalformed);
  }
}

// The first whole "\n--" + boundary in p[from, n), or npos. Sixteen
// positions are tried at once by their first and last byte (a line feed,
// then the boundary's last character), which random content rarely pairs
// at the delimiter's distance; only those are compared in full.
std::size_t Parser::findDelimiter(const char* p, std::size_t n, std::size_t from) const {
  using Lanes = char __attribute__((vector_size(16)));
  const std::size_t len = delimiter_.size();
  const char* d = delimiter_.data();
  const char last = d[len - 1];
  const Lanes firsts = Lanes{} + '\n';
  const Lanes lasts = Lanes{} + last;
  std::size_t i = from;
  for (; i + len - 1 + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
    Lanes a;
    Lanes b;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + len - 1, sizeof b);
    const Lanes both = (a == firsts) & (b == lasts);
    std::uint64_t halves[2];
    std::memcpy(halves, &both, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    for (std::size_t k = 0; k < sizeof(Lanes); ++k) {
      if (both[k] != 0 && std::memcmp(p + i + k + 1, d + 1, len - 2) == 0) return i + k;
    }
  }
  for (; i + len <= n; ++i) {
    if (p[i] == '\n' && p[i + len - 1] == last && std::memcmp(p + i + 1, d + 1, len - 2) == 0) return i;
  }
  return std::string_view::npos;
}

// The failure is kept in state_ and error_, which feed() checks after each
// run of the state machine; so the machine's steps may drop the Status that
// these return.
Status Parser::fail(Error err) {
  state_ = State::failed;
  error_ = std::move(err);
  return std::unexpected(error_);
}

Status Parser::malformed(std::string_view detail) { return fail(Error::wrap(detail, ErrMalformed)); }

Status Parser::feed(std::span<const char> data) {
  if (state_ == State::failed) return std::unexpected(error_);
  if (state_ == State::finished) return malformed("data after the end of the body");
  if (data.empty()) return {};

  const char* p = data.data();
  std::size_t n = data.size();
  while (!carry_.empty() && n > 0) {
    // Complete the held-back bytes with the start of this piece. Given
    // lookahead_ more bytes the scan decides everything that was held back,
    // and the rest of the piece is read in place.
    const std::size_t old = carry_.size();
    const std::size_t take = std::min(n, lookahead_);
    carry_.append(p, take);
    const std::size_t used = run(carry_.data(), carry_.size());
    if (state_ == State::failed) return std::unexpected(error_);
    if (used >= old) {
      carry_.clear();
      p += used - old;
      n -= used - old;
      break;
    }
    carry_.erase(0, used);
    p += take;
    n -= take;
  }
  if (n == 0) return {};
  const std::size_t used = run(p, n);
  if (state_ == State::failed) return std::unexpected(error_);
  carry_.assign(p + used, n - used);
  return {};
}

Status Parser::finish() {
  switch (state_) {
    case State::failed:
      return std::unexpected(error_);
    case State::finished:
      return {};
    case State::epilogue:
      state_ = State::finished;
      carry_.clear();
      return {};
    case State::preamble:
      return malformed("no boundary delimiter");
    default:
      return malformed("body ends before the closing delimiter");
  }
}

std::size_t Parser::run(const char* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t used = 0;
    switch (state_) {
      case State::preamble:
      case State::content:
        used = scan(data + pos, size - pos);
        break;
      case State::afterBoundary:
      case State::closingDash:
      case State::padding:
      case State::delimiterCR:
        used = delimiterLine(data + pos, size - pos);
        break;
      case State::headers:
        used = headerBytes(data + pos, size - pos);
        break;
      case State::epilogue:
        return size;
      case State::finished:
      case State::failed:
        return pos;
    }
    if (state_ == State::failed) return pos;
    if (used == 0) break;
    pos += used;
  }
  return pos;
}

// Looks for the next delimiter in preamble or content. Bytes before it are
// content (or discarded preamble); a line end before the delimiter belongs to
// the delimiter. Returns the bytes consumed; 0 when the first bytes might
// start a delimiter and more input is needed to tell.
std::size_t Parser::scan(const char* p, std::size_t n) {
  const char* dashBoundary = delimiter_.data() + 1;  // "--" + boundary
  const std::size_t dashLen = delimiter_.size() - 1;

  // Whether "--" + boundary at `at` starts a delimiter line: 1 yes, -1 no,
  // 0 undecided. It does when followed by a space, tab, line end or "--".
  auto classify = [&](std::size_t at) {
    const std::size_t avail = n - at;
    if (std::memcmp(p + at, dashBoundary, std::min(avail, dashLen)) != 0) return -1;
    if (avail <= dashLen) return 0;
    const char c = p[at + dashLen];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c != '-') return -1;
    if (avail <= dashLen + 1) return 0;
    return p[at + dashLen + 1] == '-' ? 1 : -1;
  };

  // Hands over p[0, end) and, when a delimiter was found, ends the part.
  auto deliver = [&](std::size_t end, bool found) {
    if (state_ == State::preamble) {
      preamble_ += end;
      if (preamble_ > limits_.maxPreambleBytes) return malformed("preamble too large");
    } else if (end > 0) {
      if (auto st = handler_.onPartData(std::span<const char>(p, end)); !st) return fail(st.error());
    }
    if (found) {
      if (state_ == State::content) {
        if (auto st = handler_.onPartEnd(); !st) return fail(st.error());
      }
      state_ = State::afterBoundary;
      headerSize_ = 0;
      lineStart_ = false;
    }
    return Status{};
  };

  if (lineStart_) {
    const int m = classify(0);
    if (m == 0) return 0;
    if (m > 0) {
      std::ignore = deliver(0, true);
      return dashLen;
    }
    lineStart_ = false;
  }

  // Hands over the bytes before the line end at nl and, when decided, the
  // delimiter after it.
  auto settle = [&](std::size_t nl, int m) {
    const std::size_t end = nl > 0 && p[nl - 1] == '\r' ? nl - 1 : nl;
    std::ignore = deliver(end, m > 0);
    return m > 0 ? nl + 1 + dashLen : end;
  };

  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = findDelimiter(p, n, pos);
    if (nl == std::string_view::npos) break;
    const int m = classify(nl + 1);
    if (m >= 0) return settle(nl, m);
    pos = nl + 1;
  }
  // No whole delimiter from pos on, but the last bytes may begin one: a line
  // end followed by a beginning of "--" + boundary.
  const std::size_t tail = std::max(pos, n >= delimiter_.size() ? n - delimiter_.size() + 1 : 0);
  for (std::size_t i = tail; i < n; ++i) {
    if (p[i] == '\n' && classify(i + 1) == 0) return settle(i, 0);
  }
  // A final CR may be the start of the line end before a delimiter.
  const std::size_t end = p[n - 1] == '\r' ? n - 1 : n;
  std::ignore = deliver(end, false);
  return end;
}

// Reads the rest of a delimiter line after "--" + boundary: "--" for the
// closing delimiter, else transport padding and the line end.
std::size_t Parser::delimiterLine(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    switch (state_) {
      case State::afterBoundary:
        if (c == '-') {
          state_ = State::closingDash;
          continue;
        }
        [[fallthrough]];
      case State::padding:
        if (isSpaceOrTab(c)) {
          state_ = State::padding;
          if (++headerSize_ > limits_.maxHeaderBytes) {
            std::ignore = malformed("header block too large");
            return i + 1;
          }
        } else if (c == '\r') {
          state_ = State::delimiterCR;
        } else if (c == '\n') {
          std::ignore = beginHeaders();
          return i + 1;
        } else {
          std::ignore = malformed("garbage after boundary");
          return i + 1;
        }
        break;
      case State::closingDash:
        if (c == '-') {
          state_ = State::epilogue;
        } else {
          std::ignore = malformed("garbage after boundary");
        }
        return i + 1;
      case State::delimiterCR:
        if (c == '\n') {
          std::ignore = beginHeaders();
        } else {
          std::ignore = malformed("garbage after boundary");
        }
        return i + 1;
      default:
        return i;
    }
  }
  return n;
}

Status Parser::beginHeaders() {
  if (++parts_ > limits_.maxParts) return malformed("too many parts");
  state_ = State::headers;
  line_.clear();
  disposition_.clear();
  contentType_.clear();
  haveDisposition_ = false;
  haveContentType_ = false;
  return {};
}

// Collects header lines; an empty line ends the block and begins the part.
std::size_t Parser::headerBytes(const char* p, std::size_t n) {
  const void* hit = std::memchr(p, '\n', n);
  const std::size_t take = hit == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(hit) - p) + 1;
  if (headerSize_ + take > limits_.maxHeaderBytes) {
    std::ignore = malformed("header block too large");
    return take;
  }
  headerSize_ += take;
  if (hit == nullptr) {
    line_.append(p, n);
    return n;
  }
  line_.append(p, take - 1);
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    std::ignore = beginPart();
  } else {
    std::ignore = headerLine(line);
  }
  line_.clear();
  return take;
}

Status Parser::headerLine(std::string_view line) {
  if (isSpaceOrTab(line.front())) return malformed("folded header line");
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return malformed("control character in header");
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return malformed("header line without colon");
  const std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return malformed("bad header name");
  const std::string_view value = trimSpaceTab(line.substr(colon + 1));
  if (equalFoldAscii(name, "content-disposition")) {
    if (haveDisposition_) return malformed("duplicate content-disposition");
    haveDisposition_ = true;
    disposition_ = value;
  } else if (equalFoldAscii(name, "content-type")) {
    if (haveContentType_) return malformed("duplicate content-type");
    haveContentType_ = true;
    contentType_ = value;
  } else if (equalFoldAscii(name, "content-transfer-encoding")) {
    // Content is passed on as it is; an encoding that would need decoding
    // is refused rather than stored encoded.
    if (!equalFoldAscii(value, "binary") && !equalFoldAscii(value, "8bit") && !equalFoldAscii(value, "7bit")) {
      return malformed("unsupported content-transfer-encoding");
    }
  }
  return {};
}

Status Parser::beginPart() {
  if (!haveDisposition_) return malformed("part without content-disposition");
  auto parsed = parseHeaderValue(disposition_, false);
  if (!parsed) return malformed("content-disposition: " + parsed.error());
  if (parsed->type != "form-data") return malformed("part is not form-data");
  PartHeaders headers;
  if (const Param* name = parsed->find("name"); name != nullptr) headers.name = name->value;
  if (headers.name.empty()) return malformed("part without a name");
  if (const Param* ext = parsed->find("filename*"); ext != nullptr) {
    auto decoded = decodeExtendedValue(ext->value);
    if (!decoded) return malformed("bad filename* parameter");
    headers.filename = std::move(*decoded);
    headers.isFile = true;
  } else if (const Param* plain = parsed->find("filename"); plain != nullptr) {
    headers.filename = plain->value;
    headers.isFile = true;
  }
  headers.contentType = contentType_;
  state_ = State::content;
  lineStart_ = true;
  if (auto st = handler_.onPartBegin(headers); !st) return fail(st.error());
  return {};
}

}  // namespace tw::multipart
