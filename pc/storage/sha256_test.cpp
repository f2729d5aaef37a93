#include "pc/storage/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "common/text.hpp"

namespace tw::storage {
namespace {

std::string oneShot(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The digest must not depend on where the stream is cut, on whether the
// hashing thread takes part, or on how its blocks fill and wrap around.
TEST(SHA256, SameDigestWhateverTheSlicesAndTheThread) {
  constexpr std::size_t b = SHA256::kBlockSize;
  struct Case {
    const char* Name;
    std::size_t Size;
    std::size_t Slice;
    std::uint64_t InlineBytes;
  };
  const Case cases[] = {
      {"empty", 0, 1, 0},
      {"one byte on the thread", 1, 1, 0},
      {"short, inline", 1000, 7, SHA256::kInlineBytes},
      {"exactly one block", b, b, 0},
      {"odd slices across blocks", 3 * b + 5, 65537, 0},
      {"blocks wrap around many times", (SHA256::kBlocks * 3 + 1) * b + 3, 256 * 1024, 0},
      {"inline first, then the thread", 6 * b + 11, 300 * 1000, 2 * b + 1},
      {"slices larger than a block", 5 * b, 3 * b + 1, 0},
  };
  for (const Case& c : cases) {
    const std::string data = randomBytes(c.Size);
    SHA256 h(c.InlineBytes);
    for (std::size_t at = 0; at < data.size(); at += c.Slice) {
      const std::size_t n = std::min(c.Slice, data.size() - at);
      ASSERT_TRUE(h.Update(std::span<const char>(data.data() + at, n))) << c.Name;
    }
    auto hex = h.Hex();
    ASSERT_TRUE(hex) << c.Name;
    EXPECT_EQ(*hex, oneShot(data)) << c.Name;
    EXPECT_FALSE(h.Hex()) << c.Name;  // once only
  }
}

TEST(SHA256, AnAbandonedStreamStopsItsThread) {
  const std::string data = randomBytes(9 * SHA256::kBlockSize);
  for (int i = 0; i < 20; ++i) {
    SHA256 h(0);
    ASSERT_TRUE(h.Update(data));
  }  // each destructor joins a thread that may still have blocks to hash
}

}  // namespace
}  // namespace tw::storage
