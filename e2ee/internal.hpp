// Steps of the e2ee library that have names of their own. They are used
// across its source files and by its tests; other components use the
// operations of the public headers instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "e2ee/format.hpp"
#include "e2ee/metadata.hpp"

namespace tw::e2ee {

// Key bytes that are wiped (OPENSSL_cleanse) when they go out of scope.
// Movable, not copyable, so that exactly one copy of a key exists.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  ByteView View() const { return ByteView(data_.get(), size_); }
  std::span<std::uint8_t> Span() { return std::span(data_.get(), size_); }

  // Keeps the first n bytes (n <= size()); the rest is wiped.
  void Shrink(std::size_t n);

 private:
  void wipe();
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Decodes a base64url value and checks its decoded length: the decoder's
// error, or ErrInvalidSize.
Status requireBase64URLSize(std::string_view value, std::size_t size);

// The file-key and metadata AAD records: version, purpose and the three IDs.
Result<std::string> contextAAD(const Context& ctx, std::string_view purpose);

// Whether every byte is zero; reads every byte whatever it finds.
inline bool allZero(ByteView b) {
  std::uint8_t acc = 0;
  for (const std::uint8_t v : b) acc |= v;
  return acc == 0;
}

// 12 bytes, the last four of them zero.
Status validateBaseNonce(ByteView baseNonce);

// The number of chunks of a plaintext: size / chunkSize rounded up, at most
// 2^32 so that every chunk index fits the 32-bit nonce counter.
Result<std::int64_t> chunkCountForSize(std::int64_t plainSize, std::int64_t chunkSize);

// HKDF with SHA-256 (RFC 5869), filling out (at most 255 * 32 bytes).
Status hkdfSHA256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// The 32-byte wrap key of one delivery: HKDF-SHA256 over the X25519 secret of
// the computer's private key and the peer key, with the salt
// SHA-256(label | target computer ID | source device ID) and the info
// "file-key-wrap" | task ID | ephemeral public key | computer public key.
Result<SecretBytes> deriveWrapKey(const Context& ctx, ByteView computerPrivateKey, ByteView peerPublicKey,
                                  ByteView ephemeralPublicKey, ByteView computerPublicKey);

// Opens one ChaCha20-Poly1305 message (ciphertext with its 16-byte tag).
Result<Bytes> open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// As open, for a plaintext that is itself a key.
Result<SecretBytes> openSecret(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace tw::e2ee
