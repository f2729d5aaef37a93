#include "e2ee/envelope.hpp"

#include "common/json.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

Status requireBase64URLSize(std::string_view value, std::size_t size) {
  auto decoded = DecodeBase64URL(value);
  if (!decoded) return fail(decoded.error());
  if (decoded->size() != size) return fail(ErrInvalidSize);
  return {};
}

namespace {

Status validateChunked(const Envelope& env) {
  if (!env.FileNonce.empty()) return fail(ErrChunkedFileNonce);
  if (env.ChunkSize < 1) return fail(ErrInvalidChunkSize);
  if (env.ChunkCount < 1) return fail(ErrInvalidChunkCount);
  auto base = DecodeBase64URL(env.BaseNonce);
  if (!base) return fail(Error::wrap("base nonce", base.error()));
  if (auto ok = validateBaseNonce(*base); !ok) return fail(Error::wrap("base nonce", ok.error()));
  return {};
}

Status validateSingleChunk(const Envelope& env) {
  if (auto ok = requireBase64URLSize(env.FileNonce, NonceSize); !ok) {
    return fail(Error::wrap("file nonce", ok.error()));
  }
  if (env.ChunkSize != 0 || env.ChunkCount != 0 || !env.BaseNonce.empty()) return fail(ErrSingleChunkFields);
  return {};
}

}  // namespace

Status Envelope::Validate() const {
  if (Version != kVersion) return fail(ErrUnsupportedVersion);
  if (Algorithm != kAlgorithm) return fail(ErrUnsupportedAlgorithm);
  if (auto ok = requireBase64URLSize(EphemeralPublicKey, KeySize); !ok) {
    return fail(Error::wrap("ephemeral public key", ok.error()));
  }
  if (auto ok = requireBase64URLSize(FileKeyNonce, NonceSize); !ok) {
    return fail(Error::wrap("file key nonce", ok.error()));
  }
  if (auto ok = requireBase64URLSize(MetadataNonce, NonceSize); !ok) {
    return fail(Error::wrap("metadata nonce", ok.error()));
  }
  if (EncryptedFileKey.empty() || EncryptedMetadata.empty()) return fail(ErrEmptyEncryptedField);
  if (ContentEncoding == kEncodingChunkedV1) return validateChunked(*this);
  if (ContentEncoding == kEncodingSingleChunk) return validateSingleChunk(*this);
  return fail(ErrUnsupportedContentEncoding);
}

Result<Envelope> UnmarshalEnvelope(std::string_view json) {
  auto doc = json::parse(json);
  if (!doc) return fail(doc.error());
  auto fields = json::Fields::of(*doc);
  if (!fields) return fail(fields.error());
  Envelope env;
  for (auto [key, target] : {std::pair{"version", &env.Version},
                             {"algorithm", &env.Algorithm},
                             {"ephemeral_public_key", &env.EphemeralPublicKey},
                             {"file_key_nonce", &env.FileKeyNonce},
                             {"encrypted_file_key", &env.EncryptedFileKey},
                             {"metadata_nonce", &env.MetadataNonce},
                             {"encrypted_metadata", &env.EncryptedMetadata},
                             {"file_nonce", &env.FileNonce},
                             {"content_encoding", &env.ContentEncoding},
                             {"base_nonce", &env.BaseNonce}}) {
    if (auto r = fields->str(key, *target); !r) return fail(r.error());
  }
  if (auto r = fields->integer("chunk_size", env.ChunkSize); !r) return fail(r.error());
  if (auto r = fields->integer("chunk_count", env.ChunkCount); !r) return fail(r.error());
  return env;
}

}  // namespace tw::e2ee
