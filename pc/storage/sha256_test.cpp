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
  return hexEncode(std::span<const std::uint8_t>(md, len));
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The digest must not depend on where the stream is cut, on whether the
// hashing thread takes part, or on how its blocks fill and wrap around.
TEST(Sha256, SameDigestWhateverTheSlicesAndTheThread) {
  constexpr std::size_t B = Sha256::kBlockSize;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t slice;
    std::uint64_t inlineBytes;
  };
  const Case cases[] = {
      {"empty", 0, 1, 0},
      {"one byte on the thread", 1, 1, 0},
      {"short, inline", 1000, 7, Sha256::kInlineBytes},
      {"exactly one block", B, B, 0},
      {"odd slices across blocks", 3 * B + 5, 65537, 0},
      {"blocks wrap around many times", (Sha256::kBlocks * 3 + 1) * B + 3, 256 * 1024, 0},
      {"inline first, then the thread", 6 * B + 11, 300 * 1000, 2 * B + 1},
      {"slices larger than a block", 5 * B, 3 * B + 1, 0},
  };
  for (const Case& c : cases) {
    const std::string data = randomBytes(c.size);
    Sha256 h(c.inlineBytes);
    for (std::size_t at = 0; at < data.size(); at += c.slice) {
      const std::size_t n = std::min(c.slice, data.size() - at);
      ASSERT_TRUE(h.update(std::span<const char>(data.data() + at, n))) << c.name;
    }
    auto hex = h.hex();
    ASSERT_TRUE(hex) << c.name;
    EXPECT_EQ(*hex, oneShot(data)) << c.name;
    EXPECT_FALSE(h.hex()) << c.name;  // once only
  }
}

TEST(Sha256, AnAbandonedStreamStopsItsThread) {
  const std::string data = randomBytes(9 * Sha256::kBlockSize);
  for (int i = 0; i < 20; ++i) {
    Sha256 h(0);
    ASSERT_TRUE(h.update(data));
  }  // each destructor joins a thread that may still have blocks to hash
}

}  // namespace
}  // namespace tw::storage
