// Small text helpers shared by the engine: UTF-8 decoding, white-space
// trimming, hexadecimal, ASCII case folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tw {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at the start of s. An invalid or truncated
// sequence (overlong forms and surrogates included) yields U+FFFD with size 1,
// so every bad byte counts on its own. s must not be empty.
struct DecodedRune {
  char32_t Rune;
  std::size_t Size;
};
DecodedRune DecodeRune(std::string_view s);

// True when the whole text is valid UTF-8.
bool ValidUTF8(std::string_view s);

// True when name can be a file's name as a phone sent it: not empty, valid
// UTF-8, no "/" or backslash, and no control character (U+0000-U+001F,
// U+007F-U+009F). A NUL would cut the name short on its way to the file
// system, and invalid UTF-8 could not be sent back unchanged in a JSON reply.
bool ValidFileName(std::string_view name);

// Number of code points, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Unicode white space as the platform's trim functions know it.
bool isSpaceRune(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const std::uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace tw
