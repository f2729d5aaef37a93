// Header values of the MIME grammar, and the boundary of a multipart/form-data
// Content-Type.
#include "pc/multipart/header_value.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "pc/multipart/multipart.hpp"

namespace tw::multipart {

namespace detail {

namespace {

bool isBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the NUL that ends its string, so without the first test a zero byte would
  // pass as a boundary character.
  return c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool validBoundary(std::string_view b) {
  // back() needs a non-empty view, so the empty test has to come first.
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), isBoundaryChar);
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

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
  out.Type = lowerAscii(type);
  if (withSubtype) {
    if (pos >= s.size() || s[pos] != '/') return std::unexpected("missing subtype");
    ++pos;
    const std::string_view sub = token();
    if (sub.empty()) return std::unexpected("missing subtype");
    out.Type += '/';
    out.Type += lowerAscii(sub);
  }
  for (;;) {
    skipSpace();
    if (pos == s.size()) break;
    if (s[pos] != ';') return std::unexpected("unexpected character after " + out.Type);
    ++pos;
    skipSpace();
    // Accepts a ";" at the very end. In "a/b;;" the second ";" is not the end, so token() returns
    // nothing and the value is refused.
    if (pos == s.size()) break;
    const std::string_view name = token();
    if (name.empty()) return std::unexpected("bad parameter name");
    skipSpace();
    if (pos == s.size() || s[pos] != '=') return std::unexpected("parameter without value");
    ++pos;
    skipSpace();
    // Names are stored in lower case, so the duplicate check below and a lookup of "boundary" also
    // match "Boundary".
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
        // char may be signed; bytes from 0x80 up would then be negative and be refused as control
        // characters, and UTF-8 file names with them.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return std::unexpected("control character in quoted value");
        if (c == '\\' && pos < s.size() && (s[pos] == '"' || s[pos] == '\\')) {
          param.Value += s[pos++];
          continue;
        }
        param.Value += c;
      }
      if (!closed) return std::unexpected("unterminated quoted value");
    } else {
      const std::string_view value = token();
      if (value.empty()) return std::unexpected("bad value of parameter " + param.Name);
      param.Value = value;
    }
    // Find() returns the first match, so without this check a second value would be dropped
    // without notice.
    if (out.Find(param.Name) != nullptr) return std::unexpected("duplicate parameter " + param.Name);
    out.Params.push_back(std::move(param));
  }
  return out;
}

std::optional<std::string> decodeExtendedValue(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped. In UTF-8''a%20b the quotes are at 5 and 6, and
  // decoding starts at 7.
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = lowerAscii(v.substr(0, q1));
  const bool latin1 = charset == "iso-8859-1";
  if (!latin1 && charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(v[i]);
    if (v[i] == '%') {
      // Both hex digits must be present: when the value ends in "%4", i + 2 equals v.size() and
      // decoding fails.
      if (i + 2 >= v.size()) return std::nullopt;
      const int hi = HexDigitValue(v[i + 1]);
      const int lo = HexDigitValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      byte = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    // An ISO-8859-1 byte equals its code point: %E9 gives 14 * 16 + 9 = 233, which is appended as
    // the two UTF-8 bytes C3 A9.
    if (latin1 && byte >= 0x80) {
      AppendRune(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace detail

Result<std::string> BoundaryFromContentType(std::string_view contentType) {
  auto parsed = detail::parseHeaderValue(contentType, true);
  if (!parsed) return Fail(Error::Wrap("content type: " + parsed.error(), ErrNotMultipart));
  if (parsed->Type != "multipart/form-data") {
    return Fail(Error::Wrap("content type " + parsed->Type, ErrNotMultipart));
  }
  const detail::Param* b = parsed->Find("boundary");
  // A quoted "" parses without error as an empty value, so it has to be caught here.
  if (b == nullptr || b->Value.empty()) return Fail(Error::Wrap("missing boundary", ErrNotMultipart));
  // validBoundary() would refuse this length as well; the separate test gives it a message of its
  // own.
  if (b->Value.size() > kMaxBoundary) return Fail(Error::Wrap("boundary too long", ErrNotMultipart));
  if (!detail::validBoundary(b->Value)) return Fail(Error::Wrap("invalid boundary", ErrNotMultipart));
  return b->Value;
}

}  // namespace tw::multipart
