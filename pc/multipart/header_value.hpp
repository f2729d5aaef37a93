// The MIME header grammar the multipart parser shares with
// BoundaryFromContentType: character classes, the `type; name=value`
// header values of Content-Type and Content-Disposition, and extended
// (charset'language'percent-encoded) parameter values. Pure functions.
// Internal to pc/multipart.
#pragma once

#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::multipart::detail {

inline bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// A token character of the MIME header grammar: printable ASCII except the
// separators.
inline bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// 1 to kMaxBoundary characters allowed in a boundary, not ending with a space.
bool validBoundary(std::string_view b);

// s without the spaces and tabs at its ends.
std::string_view trimSpaceTab(std::string_view s);

struct Param {
  std::string Name;  // lower case
  std::string Value;
};

// A header value of the form `type[/subtype] *(";" name "=" value)`.
struct HeaderValue {
  std::string Type;  // lower case, "type/subtype" when a subtype was asked for
  std::vector<Param> Params;

  const Param* Find(std::string_view name) const {
    for (const Param& p : Params) {
      if (p.Name == name) return &p;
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
std::expected<HeaderValue, std::string> parseHeaderValue(std::string_view s, bool withSubtype);

// Decodes an extended parameter value: charset'language'percent-encoded
// bytes. UTF-8 and US-ASCII bytes are taken as they are; ISO-8859-1 is
// converted to UTF-8.
std::optional<std::string> decodeExtendedValue(std::string_view v);

}  // namespace tw::multipart::detail
