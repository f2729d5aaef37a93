// Opening a file before its content: the envelope checked, the file key
// unwrapped, the metadata opened and checked.
#include <memory>
#include <utility>

#include "e2ee/encoding.hpp"
#include "e2ee/opened_file.hpp"

namespace tw::e2ee {

OpenedFile::OpenedFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
OpenedFile::OpenedFile(OpenedFile&&) noexcept = default;
OpenedFile& OpenedFile::operator=(OpenedFile&&) noexcept = default;
OpenedFile::~OpenedFile() = default;

const Metadata& OpenedFile::metadata() const { return s_->metadata; }
bool OpenedFile::chunked() const { return s_->chunked; }

std::uint64_t OpenedFile::sealedSize() const {
  // plain_size < 2^63 and at most 2^32 messages: no overflow in 64 bits.
  return static_cast<std::uint64_t>(s_->metadata.PlainSize) + static_cast<std::uint64_t>(s_->chunkCount) * TagSize;
}

Result<OpenedFile> openEnvelope(const Context& ctx, ByteView computerPrivateKey, ByteView computerPublicKey,
                                const std::string& cloudEncryptedFileKey, const Envelope& env, bool chunked) {
  if (auto ok = env.Validate(); !ok) return fail(ok.error());
  // From the clear text alone, before any key work.
  if (chunked && env.ChunkSize > kMaxChunkSize) return fail(ErrChunkSizeTooLarge);
  if (cloudEncryptedFileKey != env.EncryptedFileKey) return fail(ErrEncryptedFileKeyMismatch);
  if (computerPrivateKey.size() != KeySize || computerPublicKey.size() != KeySize) {
    return fail(ErrInvalidKeyLength);
  }

  Bytes decoded[6];
  const std::string* texts[6] = {&env.EphemeralPublicKey, &env.FileKeyNonce,      &env.EncryptedFileKey,
                                 &env.MetadataNonce,      &env.EncryptedMetadata, chunked ? &env.BaseNonce : &env.FileNonce};
  for (int i = 0; i < 6; ++i) {
    auto d = DecodeBase64URL(*texts[i]);
    if (!d) return fail(d.error());
    decoded[i] = std::move(*d);
  }
  const Bytes& ephemeral = decoded[0];

  auto u = std::make_unique<OpenedFile::State>();
  auto wrapKey = deriveWrapKey(ctx, computerPrivateKey, ephemeral, ephemeral, computerPublicKey);
  if (!wrapKey) return fail(wrapKey.error());
  auto fileKeyAAD = FileKeyAAD(ctx);
  if (!fileKeyAAD) return fail(fileKeyAAD.error());
  auto metadataAAD = MetadataAAD(ctx);
  if (!metadataAAD) return fail(metadataAAD.error());
  if (!chunked) {
    auto aad = FileContentAAD(ctx, 0);
    if (!aad) return fail(aad.error());
    u->contentAAD0 = std::move(*aad);
  }

  {
    auto fileKey = openSecret(wrapKey->view(), decoded[1], decoded[2], asBytes(*fileKeyAAD));
    *wrapKey = SecretBytes();  // the wrap key has done its only job
    if (!fileKey) return fail(fileKey.error());
    u->fileKey = std::move(*fileKey);
  }
  auto metadataJSON = open(u->fileKey.view(), decoded[3], decoded[4], asBytes(*metadataAAD));
  if (!metadataJSON) return fail(metadataJSON.error());
  auto metadata = UnmarshalMetadata(asText(*metadataJSON));
  if (!metadata) return fail(metadata.error());
  u->metadata = std::move(*metadata);
  u->contentNonce = std::move(decoded[5]);
  u->context = ctx;
  u->chunked = chunked;

  if (chunked) {
    auto count = chunkCountForSize(u->metadata.PlainSize, env.ChunkSize);
    if (!count) return fail(count.error());
    if (*count != env.ChunkCount) return fail(ErrChunkCountMismatch);
    u->chunkSize = env.ChunkSize;
    u->chunkCount = *count;
  }
  return OpenedFile(std::move(u));
}

Result<OpenedFile> OpenFile(const DecryptChunkedInput& in) {
  return openEnvelope(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey, in.CloudEncryptedFileKey, in.Envelope,
                      in.Envelope.ContentEncoding == kEncodingChunkedV1);
}

}  // namespace tw::e2ee
