/*
 * Checks the fingerprint and the key document against fixed texts and lengths, for keys of
 * counting, all-0xff and all-zero bytes.
 */
#include "e2ee/keys.hpp"

#include <gtest/gtest.h>

#include "e2ee/encoding.hpp"

namespace tw::e2ee {
namespace {

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(Fingerprint, NeedsA32ByteKey) {
  // Empty, one byte short and one byte long: both functions must refuse with the same error.
  for (std::size_t n : {0, 31, 33}) {
    EXPECT_EQ(Fingerprint(counting(n)).error().Text(), "invalid key length");
    EXPECT_TRUE(Is(EncodePublicKeyDocument(counting(n)).error(), ErrInvalidKeyLength));
  }
}

TEST(Fingerprint, IsTheHashPrefixOfVersionAlgorithmAndKey) {
  // printf 'v3-e2ee-1x25519-hkdf-sha256-chacha20poly1305' + bytes 0..31, sha256,
  // first 16 bytes, base64url.
  EXPECT_EQ(Fingerprint(counting(32)).value(), "89nuXZxDW0Ha73WcOQBHGg");
  // 16 bytes are 128 bits, which at 6 bits a character take 22 characters without padding.
  EXPECT_EQ(Fingerprint(Bytes(32, 0xff))->size(), 22u);
}

TEST(PublicKeyDocument, IsBase64URLOfCompactJSON) {
  for (const Bytes& key : {counting(32), Bytes(32, 0xff), Bytes(32, 0)}) {
    auto doc = EncodePublicKeyDocument(key);
    ASSERT_TRUE(doc);
    // The length cannot depend on the key: 32 bytes encode to 43 characters, and base64url has
    // none that JSON escapes.
    EXPECT_EQ(doc->size(), 228u);
    auto json = DecodeBase64URL(*doc);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->size(), 171u);
    EXPECT_EQ(AsText(*json), R"({"version":"v3-e2ee-1","algorithm":"x25519-hkdf-sha256-chacha20poly1305","public_key":")" +
                                 EncodeBase64URL(key) + R"(","fingerprint":")" + Fingerprint(key).value() + "\"}");
  }
}

}  // namespace
}  // namespace tw::e2ee
