/*
 * Decodes, checks, encodes and trims UTF-8 text, with small helpers for hex and ASCII case.
 * ValidUTF8, ValidFileName, RuneCount and TrimSpace build on DecodeRune and step by the Size it
 * returns, which is at least 1, so their loops make progress even on bad input. A bad byte yields
 * kReplacementChar with Size 1, while a real U+FFFD in the text has Size 3; the validators test
 * both fields to tell them apart.
 */
#include "common/text.hpp"

namespace tw {

// s must not be empty, because the first byte is read at once.
DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kReplacementChar, 1};
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 are left out: they could only encode values below 0x80, which belong in
  // one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return bad;
    const char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses overlong forms and surrogates. ED A0 80 gives 0xD800, so only ED is consumed and the
    // other two bytes are decoded as bad on their own.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return bad;
    const char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // F4 90 80 80 gives 0x110000 and is refused here, although F4 can start a valid sequence.
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4};
  }
  return bad;
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Rune == kReplacementChar && d.Size == 1) return false;
    i += d.Size;
  }
  return true;
}

bool ValidFileName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const DecodedRune d = DecodeRune(name.substr(i));
    if (d.Rune == kReplacementChar && d.Size == 1) return false;  // invalid UTF-8
    if (d.Rune < 0x20 || (d.Rune >= 0x7F && d.Rune <= 0x9F) || d.Rune == '/' || d.Rune == '\\') return false;
    i += d.Size;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).Size;
  return n;
}

// Writes the shortest form for r, six bits per continuation byte: 0x20AC becomes E2 82 AC. The
// range is not checked, so a surrogate would come out as bytes that DecodeRune refuses.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(start));
    if (!isSpaceRune(d.Rune)) break;
    start += d.Size;
  }
  // Trailing: find the start of the last rune by stepping back over continuation bytes.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const DecodedRune d = DecodeRune(s.substr(begin, end - begin));
    // The rune must fill the slice exactly. For "a" followed by a stray 0x80, begin steps back to
    // "a", whose Size 1 does not reach end, so trimming stops and the stray byte stays.
    if (begin + d.Size != end || !isSpaceRune(d.Rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Only A to Z are folded; other bytes, including those of non-ASCII letters, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tw
