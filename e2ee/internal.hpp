// Steps of the e2ee library that have names of their own. They are used
// across its source files and by its tests; other components use the
// operations of the public headers instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "e2ee/format.hpp"
#include "e2ee/metadata.hpp"
#include "e2ee/secret_bytes.hpp"

namespace tw::e2ee {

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
