/*
 * Turns bytes into unpadded base64url text and back. One alphabet string serves both directions:
 * the encoder indexes it, and the decoder looks characters up in a table derived from it at
 * compile time, so the two cannot drift apart. Decoding is a single pass that packs four 6-bit
 * values into three bytes and settles a shorter last group after the loop.
 */
#include "e2ee/encoding.hpp"

#include <array>
#include <cstdint>

namespace tw::e2ee {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decoded values stop at 63, so neither marker can be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string EncodeBase64URL(ByteView data) {
  std::string out;
  // Rounds up to the exact text length: one byte gives 2 characters, two give 3, three give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<Bytes> DecodeBase64URL(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int count = 0;  // characters in the current group of four
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would index before the table without the cast.
    const std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v == kSkip) continue;
    if (v == kInvalid) return Fail(ErrIllegalBase64);
    acc = (acc << 6) | v;
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  switch (count) {
    case 0:
      break;
    case 1:
      return Fail(ErrIllegalBase64);
    case 2:
      // Two characters hold 12 bits, the top 8 being the byte: "Zg" is 25 and 32, acc is 1632, and
      // 1632 >> 4 is 102, 'f'.
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
      break;
    default:  // 3
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
      break;
  }
  return out;
}

}  // namespace tw::e2ee
