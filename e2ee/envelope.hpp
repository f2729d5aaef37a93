// The envelope that travels with every end-to-end encrypted file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "e2ee/format.hpp"

namespace tw::e2ee {

// Members in the order in which the envelope's JSON declares them. Byte
// strings are kept as their base64url text; Validate checks them and the
// decryption decodes them again.
struct Envelope {
  std::string Version;             // "version"
  std::string Algorithm;           // "algorithm"
  std::string EphemeralPublicKey;  // "ephemeral_public_key", 32 bytes
  std::string FileKeyNonce;        // "file_key_nonce", 12 bytes
  std::string EncryptedFileKey;    // "encrypted_file_key", the wrapped file key
  std::string MetadataNonce;       // "metadata_nonce", 12 bytes
  std::string EncryptedMetadata;   // "encrypted_metadata", the sealed Metadata
  std::string FileNonce;           // "file_nonce", single-chunk only
  std::string ContentEncoding;     // "content_encoding"
  std::int64_t ChunkSize = 0;      // "chunk_size", chunked only
  std::int64_t ChunkCount = 0;     // "chunk_count", chunked only
  std::string BaseNonce;           // "base_nonce", chunked only

  // The first rule the envelope breaks, checked in a fixed order: version,
  // algorithm, the three nonces and keys that must decode to their sizes,
  // the two sealed fields, then the rules of the content encoding. Errors
  // about one member are wrapped with its name ("file key nonce: ...").
  Status Validate() const;

  bool operator==(const Envelope&) const = default;
};

// Reads an envelope from JSON text: members in any order, names matched
// without regard to case, unknown members ignored, a member of the wrong JSON
// type an error. The result is not validated.
Result<Envelope> UnmarshalEnvelope(std::string_view json);

}  // namespace tw::e2ee
