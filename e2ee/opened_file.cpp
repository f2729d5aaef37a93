// Opening a file before its content: the envelope checked, the file key
// unwrapped, the metadata opened and checked.
#include <memory>
#include <utility>

#include "e2ee/encoding.hpp"
#include "e2ee/opened_file.hpp"

namespace tw::e2ee {

// These members are defined here, where State is a complete type, as destroying a unique_ptr to it
// requires. After a move the source holds no State, so its accessors must not be called.
OpenedFile::OpenedFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
OpenedFile::OpenedFile(OpenedFile&&) noexcept = default;
OpenedFile& OpenedFile::operator=(OpenedFile&&) noexcept = default;
OpenedFile::~OpenedFile() = default;

const Metadata& OpenedFile::Metadata() const { return s_->Metadata; }
bool OpenedFile::Chunked() const { return s_->Chunked; }

// Each sealed message adds one tag. 10 plain bytes in a single chunk give 10 + 16 = 26; in chunks
// of 4 they make 3 messages and 10 + 3 * 16 = 58.
std::uint64_t OpenedFile::SealedSize() const {
  // plain_size < 2^63 and at most 2^32 messages: no overflow in 64 bits.
  return static_cast<std::uint64_t>(s_->Metadata.PlainSize) + static_cast<std::uint64_t>(s_->ChunkCount) * kTagSize;
}

Result<OpenedFile> openEnvelope(const Context& ctx, ByteView computerPrivateKey, ByteView computerPublicKey,
                                const std::string& cloudEncryptedFileKey, const Envelope& env, bool chunked) {
  TW_RETURN_IF_ERROR(env.Validate());
  // From the clear text alone, before any key work.
  if (chunked && env.ChunkSize > kMaxChunkSize) return Fail(ErrChunkSizeTooLarge);
  // Compares the encoded texts, not decoded bytes, so both sources must carry the very same
  // characters.
  if (cloudEncryptedFileKey != env.EncryptedFileKey) return Fail(ErrEncryptedFileKeyMismatch);
  if (computerPrivateKey.size() != kKeySize || computerPublicKey.size() != kKeySize) {
    return Fail(ErrInvalidKeyLength);
  }

  // Slots: 0 ephemeral key, 1 file key nonce, 2 wrapped file key, 3 metadata nonce, 4 sealed
  // metadata, 5 content nonce of the layout in use. The texts below must keep this order.
  Bytes decoded[6];
  const std::string* texts[6] = {&env.EphemeralPublicKey, &env.FileKeyNonce,      &env.EncryptedFileKey,
                                 &env.MetadataNonce,      &env.EncryptedMetadata, chunked ? &env.BaseNonce : &env.FileNonce};
  for (int i = 0; i < 6; ++i) {
    TW_ASSIGN_OR_RETURN(decoded[i], DecodeBase64URL(*texts[i]));
  }
  const Bytes& ephemeral = decoded[0];

  auto u = std::make_unique<OpenedFile::State>();
  // The ephemeral key is passed twice: as the peer of the X25519 exchange and as a part of the
  // HKDF info.
  TW_ASSIGN_OR_RETURN(auto wrapKey, deriveWrapKey(ctx, computerPrivateKey, ephemeral, ephemeral, computerPublicKey));
  TW_ASSIGN_OR_RETURN(const auto fileKeyAAD, FileKeyAAD(ctx));
  TW_ASSIGN_OR_RETURN(const auto metadataAAD, MetadataAAD(ctx));
  if (!chunked) {
    TW_ASSIGN_OR_RETURN(u->ContentAAD0, FileContentAAD(ctx, 0));
  }

  {
    auto fileKey = openSecret(wrapKey.View(), decoded[1], decoded[2], AsBytes(fileKeyAAD));
    // The move assignment wipes the old bytes, so the wrap key is gone before the result is
    // examined, on failure too.
    wrapKey = SecretBytes();  // the wrap key has done its only job
    if (!fileKey) return Fail(fileKey.error());
    u->FileKey = std::move(*fileKey);
  }
  // Opened with the file key just unwrapped. From here an early return destroys the State, which
  // wipes that key.
  TW_ASSIGN_OR_RETURN(const auto metadataJSON, open(u->FileKey.View(), decoded[3], decoded[4], AsBytes(metadataAAD)));
  TW_ASSIGN_OR_RETURN(u->Metadata, UnmarshalMetadata(AsText(metadataJSON)));
  u->ContentNonce = std::move(decoded[5]);
  u->Context = ctx;
  u->Chunked = chunked;

  if (chunked) {
    // The envelope's count is clear text, so it is recomputed from the authenticated plain size:
    // 10 bytes in chunks of 4 need 3, and an envelope that says 2 is refused. A single-chunk file
    // keeps the default count of 1.
    TW_ASSIGN_OR_RETURN(const std::int64_t count, chunkCountForSize(u->Metadata.PlainSize, env.ChunkSize));
    if (count != env.ChunkCount) return Fail(ErrChunkCountMismatch);
    u->ChunkSize = env.ChunkSize;
    u->ChunkCount = count;
  }
  return OpenedFile(std::move(u));
}

// The envelope's own encoding picks the layout; any value other than "chunked-v1" takes the
// single-chunk path.
Result<OpenedFile> OpenFile(const DecryptChunkedInput& in) {
  return openEnvelope(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey, in.CloudEncryptedFileKey, in.Envelope,
                      in.Envelope.ContentEncoding == kEncodingChunkedV1);
}

}  // namespace tw::e2ee
