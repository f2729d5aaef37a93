// The chunk layout: base nonces, chunk nonces and chunk counts.
#include <cstring>

#include "e2ee/crypto.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

Status validateBaseNonce(ByteView baseNonce) {
  if (baseNonce.size() != kNonceSize) return Fail(ErrInvalidNonceLength);
  // The size check must come first, as subspan(8) needs at least 8 bytes. The tail has to be zero
  // because ChunkNonce puts the chunk index there.
  if (!allZero(baseNonce.subspan(8))) return Fail(ErrBaseNonceCounter);
  return {};
}

Result<Nonce> ChunkNonce(ByteView baseNonce, std::int64_t index) {
  TW_RETURN_IF_ERROR(validateBaseNonce(baseNonce));
  if (index < 0) return Fail(ErrNegativeChunkIndex);
  if (index > kMaxChunkIndex) return Fail(ErrChunkIndexTooLarge);
  Nonce n{};
  std::memcpy(n.data(), baseNonce.data(), 8);
  const auto counter = static_cast<std::uint32_t>(index);
  // Big-endian: index 258 gives the last four bytes 0, 0, 1, 2, so each index under one base nonce
  // gets its own nonce.
  n[8] = static_cast<std::uint8_t>(counter >> 24);
  n[9] = static_cast<std::uint8_t>(counter >> 16);
  n[10] = static_cast<std::uint8_t>(counter >> 8);
  n[11] = static_cast<std::uint8_t>(counter);
  return n;
}

Result<std::int64_t> chunkCountForSize(std::int64_t plainSize, std::int64_t chunkSize) {
  if (plainSize <= 0) return Fail(ErrInvalidPlainSize);
  if (chunkSize <= 0) return Fail(ErrInvalidChunkSize);
  // Rounds up without adding to plainSize, which could overflow: 10 bytes in chunks of 4 give 2 +
  // 1 = 3.
  const std::int64_t count = plainSize / chunkSize + (plainSize % chunkSize != 0 ? 1 : 0);
  // Indexes start at 0, so the last one is count - 1.
  if (count > kMaxChunkIndex + 1) return Fail(ErrChunkCountTooLarge);
  return count;
}

}  // namespace tw::e2ee
