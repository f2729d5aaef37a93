/*
 * Reads an envelope from JSON and checks it against the format, as two separate steps.
 * UnmarshalEnvelope fills in members without judging them, so Validate has to run before sizes or
 * the encoding are relied on. Validate tests what both layouts share, then hands over to the
 * helper for the content encoding. Every check returns at once, so the first broken rule decides
 * the error.
 */
#include "e2ee/envelope.hpp"

#include "common/json.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

// Measures the decoded bytes, not the text, so line breaks inside the value do not count. An empty
// value decodes to zero bytes and then fails on its size.
Status requireBase64URLSize(std::string_view value, std::size_t size) {
  TW_ASSIGN_OR_RETURN(const auto decoded, DecodeBase64URL(value));
  if (decoded.size() != size) return Fail(ErrInvalidSize);
  return {};
}

namespace {

Status validateChunked(const Envelope& env) {
  if (!env.FileNonce.empty()) return Fail(ErrChunkedFileNonce);
  if (env.ChunkSize < 1) return Fail(ErrInvalidChunkSize);
  if (env.ChunkCount < 1) return Fail(ErrInvalidChunkCount);
  auto base = DecodeBase64URL(env.BaseNonce);
  if (!base) return Fail(Error::Wrap("base nonce", base.error()));
  // A missing base nonce decodes without error to zero bytes, so it is refused here, for its
  // length.
  if (auto ok = validateBaseNonce(*base); !ok) return Fail(Error::Wrap("base nonce", ok.error()));
  return {};
}

Status validateSingleChunk(const Envelope& env) {
  if (auto ok = requireBase64URLSize(env.FileNonce, kNonceSize); !ok) {
    return Fail(Error::Wrap("file nonce", ok.error()));
  }
  // Comparing with zero refuses negative numbers as well as positive ones.
  if (env.ChunkSize != 0 || env.ChunkCount != 0 || !env.BaseNonce.empty()) return Fail(ErrSingleChunkFields);
  return {};
}

}  // namespace

Status Envelope::Validate() const {
  if (Version != kVersion) return Fail(ErrUnsupportedVersion);
  if (Algorithm != kAlgorithm) return Fail(ErrUnsupportedAlgorithm);
  if (auto ok = requireBase64URLSize(EphemeralPublicKey, kKeySize); !ok) {
    return Fail(Error::Wrap("ephemeral public key", ok.error()));
  }
  if (auto ok = requireBase64URLSize(FileKeyNonce, kNonceSize); !ok) {
    return Fail(Error::Wrap("file key nonce", ok.error()));
  }
  if (auto ok = requireBase64URLSize(MetadataNonce, kNonceSize); !ok) {
    return Fail(Error::Wrap("metadata nonce", ok.error()));
  }
  // Only emptiness is tested; text that is not base64 passes here.
  if (EncryptedFileKey.empty() || EncryptedMetadata.empty()) return Fail(ErrEmptyEncryptedField);
  if (ContentEncoding == kEncodingChunkedV1) return validateChunked(*this);
  if (ContentEncoding == kEncodingSingleChunk) return validateSingleChunk(*this);
  return Fail(ErrUnsupportedContentEncoding);
}

Result<Envelope> UnmarshalEnvelope(std::string_view json) {
  TW_ASSIGN_OR_RETURN(const json::Value doc, json::Parse(json));
  TW_ASSIGN_OR_RETURN(const json::Fields fields, json::Fields::Of(doc));
  Envelope env;
  // A member absent from the JSON keeps its default, so "{}" reads without error and fails only in
  // Validate, on the version. The first bad member ends the read, and no half-filled envelope is
  // returned.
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
    TW_RETURN_IF_ERROR(fields.Str(key, *target));
  }
  TW_RETURN_IF_ERROR(fields.Integer("chunk_size", env.ChunkSize));
  TW_RETURN_IF_ERROR(fields.Integer("chunk_count", env.ChunkCount));
  return env;
}

}  // namespace tw::e2ee
