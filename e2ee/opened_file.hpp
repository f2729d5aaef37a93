// The first stage of a decryption, shared by the files that run the second:
// what an OpenedFile holds, and opening an envelope. Internal to e2ee.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "e2ee/crypto.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

// What both layouts share: the unwrapped file key, the opened metadata, the
// decoded content nonce (the file nonce, or the base nonce of a chunked
// file) and what the content stage needs of the input.
struct OpenedFile::State {
  SecretBytes FileKey;
  e2ee::Metadata Metadata;
  Bytes ContentNonce;
  e2ee::Context Context;
  bool Chunked = false;
  std::int64_t ChunkSize = 0;   // chunked only
  std::int64_t ChunkCount = 1;  // sealed messages
  std::string ContentAAD0;      // single-chunk only
};

// Steps 1 to 7 of DecryptChunked, or 1 to 8 of DecryptSingleChunk: checks
// the envelope against the cloud's wrapped key, unwraps the file key and
// opens and checks the metadata.
Result<OpenedFile> openEnvelope(const Context& ctx, ByteView computerPrivateKey, ByteView computerPublicKey,
                                const std::string& cloudEncryptedFileKey, const Envelope& env, bool chunked);

}  // namespace tw::e2ee
