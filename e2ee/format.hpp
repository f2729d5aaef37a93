// The fixed values of the end-to-end encryption format: the protocol
// constants that sender and receiver share, and every fixed error of the
// e2ee library with its exact text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tw::e2ee {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// One protocol, no negotiation.
inline constexpr std::string_view kVersion = "v3-e2ee-1";
inline constexpr std::string_view kAlgorithm = "x25519-hkdf-sha256-chacha20poly1305";
inline constexpr std::string_view kEncodingSingleChunk = "single-chunk";
inline constexpr std::string_view kEncodingChunkedV1 = "chunked-v1";

// Bytes of every X25519 key, of the wrap key and of the file key.
inline constexpr std::size_t kKeySize = 32;
// Bytes of every ChaCha20-Poly1305 nonce (the 12-byte IETF variant).
inline constexpr std::size_t kNonceSize = 12;
// Bytes of the Poly1305 tag appended to every sealed message.
inline constexpr std::size_t kTagSize = 16;

// The salt label of the wrap key: 29 ASCII bytes shared by every sender and
// receiver of this deployment.
inline constexpr std::string_view kSaltLabel = "tidewell/v3-e2ee-1/file-key-1";
static_assert(kSaltLabel.size() == 29);

// The first bytes of the wrap key's HKDF info.
inline constexpr std::string_view kWrapInfoLabel = "file-key-wrap";

// Largest chunk index a chunked file may use (the nonce counter is 32 bits).
inline constexpr std::int64_t kMaxChunkIndex = 0xFFFFFFFFLL;

// Largest "chunk_size" a chunked envelope may declare: 256 MiB. A phone seals
// each chunk whole in its own memory, so its chunks are a few MiB (1 MiB is
// usual); this is 256 times that and 4 times the largest chunk the receiver
// is measured with (64 MiB). Decryption memory does not grow with the chunk
// size (each message is opened in fixed pieces); the cap bounds how much of
// one chunk is written before its tag is checked, and refuses absurd
// envelopes before any key work.
inline constexpr std::int64_t kMaxChunkSize = std::int64_t{256} << 20;

// --- Fixed errors, recognised by callers through Is(). ---

// Formats.
inline constexpr ErrorKind ErrInvalidKeyLength{"invalid key length"};
inline constexpr ErrorKind ErrUnsupportedVersion{"unsupported version"};
inline constexpr ErrorKind ErrUnsupportedAlgorithm{"unsupported algorithm"};
inline constexpr ErrorKind ErrInvalidSize{"invalid size"};
inline constexpr ErrorKind ErrEmptyEncryptedField{"empty encrypted field"};
inline constexpr ErrorKind ErrChunkedFileNonce{"chunked envelope has file nonce"};
inline constexpr ErrorKind ErrInvalidChunkSize{"invalid chunk size"};
inline constexpr ErrorKind ErrInvalidChunkCount{"invalid chunk count"};
inline constexpr ErrorKind ErrSingleChunkFields{"single-chunk envelope has chunked fields"};
inline constexpr ErrorKind ErrUnsupportedContentEncoding{"unsupported content encoding"};
inline constexpr ErrorKind ErrInvalidSchemaVersion{"invalid metadata schema version"};
inline constexpr ErrorKind ErrInvalidOriginalFilename{"invalid original filename"};
inline constexpr ErrorKind ErrInvalidPlainSHA256{"invalid plain sha256"};
inline constexpr ErrorKind ErrInvalidPlainSize{"invalid plain size"};
inline constexpr ErrorKind ErrEmptyContextID{"empty context id"};
inline constexpr ErrorKind ErrNegativeChunkIndex{"negative chunk index"};

// Nonces and chunks.
inline constexpr ErrorKind ErrInvalidNonceLength{"invalid nonce length"};
inline constexpr ErrorKind ErrBaseNonceCounter{"base nonce counter must be zero"};
inline constexpr ErrorKind ErrChunkIndexTooLarge{"chunk index too large"};
inline constexpr ErrorKind ErrChunkCountTooLarge{"chunk count too large"};
inline constexpr ErrorKind ErrChunkSizeTooLarge{"chunk size too large"};

// Decryption.
inline constexpr ErrorKind ErrEncryptedFileKeyMismatch{"encrypted file key mismatch"};
inline constexpr ErrorKind ErrChunkCountMismatch{"chunk count mismatch"};
inline constexpr ErrorKind ErrChunkSizeMismatch{"chunk size mismatch"};
inline constexpr ErrorKind ErrExtraCiphertextData{"extra ciphertext data"};
inline constexpr ErrorKind ErrPlaintextMetadataMismatch{"plaintext metadata mismatch"};

// The primitives: base64url decoding, X25519 and the cipher.
inline constexpr ErrorKind ErrIllegalBase64{"illegal base64 data"};
inline constexpr ErrorKind ErrLowOrderPoint{"x25519: low order point"};
inline constexpr ErrorKind ErrCipherKeyLength{"chacha20poly1305: bad key length"};
inline constexpr ErrorKind ErrCipherNonceLength{"chacha20poly1305: bad nonce length"};
inline constexpr ErrorKind ErrMessageAuthentication{"chacha20poly1305: message authentication failed"};
// OpenSSL refused an operation that cannot fail on valid input (out of memory).
inline constexpr ErrorKind ErrCryptoBackend{"crypto backend failure"};

// Byte streams.
inline constexpr ErrorKind ErrEndOfInput{"end of input"};
inline constexpr ErrorKind ErrUnexpectedEndOfInput{"unexpected end of input"};
inline constexpr ErrorKind ErrShortWrite{"short write"};

}  // namespace tw::e2ee
