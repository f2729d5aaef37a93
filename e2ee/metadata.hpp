// The metadata record sealed inside an envelope, the delivery context and
// the additional authenticated data (AAD) records built from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "e2ee/format.hpp"

namespace tw::e2ee {

struct Metadata {
  std::int64_t SchemaVersion = 0;  // "schema_version", must be 1
  std::string OriginalFilename;    // "original_filename", no '/' or '\'
  std::string MediaType;           // "media_type", checked by the media store
  std::string CreatedAt;           // "created_at", checked by the media store
  std::string PlainSHA256;         // "plain_sha256", 64 lowercase hex digits
  std::int64_t PlainSize = 0;      // "plain_size", at least 1

  // The first rule broken: schema version, file name, SHA-256, size.
  Status Validate() const;

  bool operator==(const Metadata&) const = default;
};

// Parses one JSON object into a fresh Metadata and validates it. A JSON
// error is returned unchanged; on any error nothing else is returned.
Result<Metadata> UnmarshalMetadata(std::string_view json);

// Names one delivery; every AAD record is built from it.
struct Context {
  std::string TaskID;
  std::string SourceDeviceID;
  std::string TargetComputerID;

  // All three IDs must be non-empty, else ErrEmptyContextID.
  Status Validate() const;
};

// The compact JSON records that bind sealed pieces to one delivery:
// {"version","purpose","task_id","source_device_id","target_computer_id"}
// with purpose "file_key_wrap" or "metadata", and
// {"version","purpose":"file_content","task_id","chunk_index"}.
Result<std::string> FileKeyAAD(const Context& ctx);
Result<std::string> MetadataAAD(const Context& ctx);
Result<std::string> FileContentAAD(const Context& ctx, std::int64_t chunkIndex);

}  // namespace tw::e2ee
